#pragma once

namespace HitV5 {
class PHitV5MetadataFrame;
}
namespace Zor {
class Method;
class StackFrame;
}  // namespace Zor
class CartMonitor;
class FlagFrameHandlerV5;
class HitBabushka;
class Json;
class ObjectPoolEncoder;

// Fills one metadata frame of the hit message and the matching element of
// the document's "frames" for one captured stack frame. A frame of a class
// in the filters (not excluded, not banned) is recorded with its in-scope
// locals under the recording budget; with keepVoidWalk any frame of a class
// that is not banned is named in the metadata; other frames only say
// whether their class is banned.
class FrameEncoder {
 public:
  // False when the frame's class or its class cache is missing.
  static bool encode(Zor::StackFrame& frame, HitV5::PHitV5MetadataFrame* meta, ObjectPoolEncoder& pool,
                     Json& frameElement, HitBabushka& context);
  static bool handleLocals(Zor::StackFrame& frame, Zor::Method& method, HitV5::PHitV5MetadataFrame* meta,
                           ObjectPoolEncoder& pool, Json& frameElement, HitBabushka& context);
  // Whether a local whose read the JVM refused with readError (a jvmtiError)
  // is out of scope at the frame's position rather than unreadable: the
  // position is the end of the local's range and the JVM said the slot holds
  // no such value there. It is then counted out of scope, with no element in
  // "locals" and no error.
  static bool refusedAtRangeEnd(int position, int rangeEnd, int readError);
  static void updateFrameFlags(HitV5::PHitV5MetadataFrame* meta, CartMonitor& cart, unsigned outOfScope,
                               unsigned errors, unsigned recorded, unsigned total);
  // The frame's type from the handler's answer (1 regular, 2 catch); no
  // handler counts every frame regular.
  static void initFrameType(FlagFrameHandlerV5* handler, Zor::StackFrame& frame,
                            HitV5::PHitV5MetadataFrame* meta, bool inFilter);
};
