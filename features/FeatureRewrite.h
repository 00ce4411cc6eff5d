#pragma once

// The rewrite of one library method without the capture engine, shared by
// the feature instrumentors that the agent's Java side calls during a
// retransformation: the first method of the class with the exact name and
// descriptor, visited by the feature's visitor in front of the arguments'
// adjustment, a counter of the new code's instructions and the code's own
// writer; its max stack grown only after a successful visit.
//
// The feature's visitor tells the counter where its inserted code starts and
// ends, and those ranges are handed out as the method's instrumentation
// segments: with the capture engine off nothing else tells a frame stopped
// in a hook (an event raised by the hook's call, or by a rethrow it inserted)
// from the method's own instructions.

#include <functional>
#include <string_view>
#include <vector>

#include "classfile/Class.h"
#include "protocol/messages/Agent.pb.h"

namespace RUD {
class CodeVisitor;
}
class SegmentRecorder;

namespace FeatureRewrite {

// The inserted code of each rewritten method.
using Segments = std::vector<Agent::PMethodInstrumentations>;

// Makes the feature's visitor in front of next, marking its inserted code on
// recorder (which stands behind next); the rewrite owns the visitor.
using MakeVisitor = std::function<RUD::CodeVisitor*(RUD::CodeVisitor& next, SegmentRecorder& recorder)>;

// The first method of the class, in class-file order, with exactly that name
// and descriptor; null when there is none.
RUD::Method* findMethod(RUD::Class& cls, std::string_view name, std::string_view descriptor);

// Rewrites the method; on success its max stack becomes grownStack(old max
// stack), capped at 0xFFFF, and, when segments is given and the visitor
// marked any inserted code, one entry for the method joins it. False, with
// nothing joining segments, when the method has no code or the visit failed.
bool rewriteMethod(RUD::Method& method, const MakeVisitor& make, const std::function<int(int)>& grownStack,
                   Segments* segments = nullptr);
// The same with the max stack raised by extraStack.
bool rewriteMethod(RUD::Method& method, const MakeVisitor& make, int extraStack,
                   Segments* segments = nullptr);

}  // namespace FeatureRewrite
