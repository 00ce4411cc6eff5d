#pragma once

namespace Zor {
class Context;
}

// The encoders of well-known JDK classes and the field offsets they read.
//
// Least form: the encoder registry comes with the snapshot encoders; until
// then the one-time set-up has nothing to resolve.
class IntrinsicManager {
 public:
  static void initIntrinsics(Zor::Context* ctx) {}
};
