#pragma once

namespace Zor {
class Context;
}

// Values the hit handlers and encoders share (a throwable's detail-message
// offset, the display names of thread-local maps).
//
// Least form: the handlers come with their own work; until then there is
// nothing to set up.
class HitHandlerHelper {
 public:
  static void initUsefulOffsets(Zor::Context* ctx) {}
  static void initThreadLocalPrettyKeys() {}
};
