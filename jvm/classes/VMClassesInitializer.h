#pragma once

// Binds, at VM init and in a fixed order, the Java classes that native code
// calls; the first binding that fails stops the order and is logged.

#include "jvm/Context.h"

#include <mutex>
#include <vector>

namespace Zor {

class VMClassesInitializer {
 public:
  // One row of the order: the binding's name (for the log), how to bind it,
  // and whether it is bound already (rows bound earlier are skipped).
  struct Row {
    const char* name;
    bool (*initialize)(Context*);
    bool (*bound)();
  };

  // Binds every row of the order once; later calls answer the first outcome.
  static bool init(Context* ctx);
  // Binds java.lang.ClassLoader alone when it is not bound yet (asked for
  // a loader index before VM init); each failed call tries again.
  static bool initClassLoader(Context* ctx);
  // Whether java.lang.String keeps its characters in a byte array.
  static bool byteStringLayout(Context* ctx);
  // Binds rows in order; false at the first failure, logged as
  // "Failed to initialize " and the row's name.
  static bool bindInOrder(Context* ctx, const std::vector<Row>& rows);

  // The capture engine's switch (AgentSettingsServices::rozEnabled), which
  // decides whether the engine's classes are bound; off until the
  // configuration layer installs its own at start-up.
  static bool (*rozEnabled)();

  // 0 never run, 1 started (failed once init returned), 2 all bound.
  static unsigned char _initialized;
  static std::mutex _initializationMutex;
};

}  // namespace Zor
