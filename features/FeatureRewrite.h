#pragma once

// The rewrite of one library method without the capture engine, shared by
// the feature instrumentors that the agent's Java side calls during a
// retransformation: the first method of the class with the exact name and
// descriptor, visited by the feature's visitor in front of the arguments'
// adjustment and the code's own writer; its max stack grown only after a
// successful visit.

#include <functional>
#include <string_view>

#include "classfile/Class.h"

namespace RUD {
class CodeVisitor;
}

namespace FeatureRewrite {

// Makes the feature's visitor in front of next; the rewrite owns it.
using MakeVisitor = std::function<RUD::CodeVisitor*(RUD::CodeVisitor& next)>;

// The first method of the class, in class-file order, with exactly that name
// and descriptor; null when there is none.
RUD::Method* findMethod(RUD::Class& cls, std::string_view name, std::string_view descriptor);

// Rewrites the method; on success its max stack becomes grownStack(old max
// stack), capped at 0xFFFF. False when the method has no code or the visit
// failed.
bool rewriteMethod(RUD::Method& method, const MakeVisitor& make, const std::function<int(int)>& grownStack);
// The same with the max stack raised by extraStack.
bool rewriteMethod(RUD::Method& method, const MakeVisitor& make, int extraStack);

}  // namespace FeatureRewrite
