#pragma once

namespace HitV5 {
class PHitV5MetadataFrame;
class PHitV5MetadataStack;
}  // namespace HitV5
namespace Zor {
class Stack;
class StackFrame;
}  // namespace Zor
class HitBabushka;
class Json;
class ObjectPoolEncoder;

// Walks the captured frames of a hit's thread, innermost first: one
// metadata frame and one document frame each, filled by the frame encoder;
// with the capture engine off it marks the catch frame, and it lists the
// class of every relevant frame for the class-bytes attachment.
class StackEncoder {
 public:
  // Always true: a frame that cannot be encoded keeps its place (an empty
  // metadata frame, a null document frame) and is reported.
  static bool encode(Zor::Stack& stack, HitV5::PHitV5MetadataStack* metadata, ObjectPoolEncoder& pool,
                     Json& stackObject, HitBabushka& context);
  // With the capture engine off (engineOn: the hit's switch), a catch
  // frame's depth becomes the stack's catch frame index (a later one wins).
  static void fillCatchFrameIndex(HitV5::PHitV5MetadataStack* metadata, HitV5::PHitV5MetadataFrame* frame,
                                  Zor::StackFrame& stackFrame, bool engineOn);
};
