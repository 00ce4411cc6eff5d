#pragma once

// The agent's class hook as live tests need it: in the place of the test
// agent's listener while it lives, it runs one pass over each class the JVM
// retransforms, inside the class's instrumentation scope, then commits the
// bytes. The test restores the listener it replaced.

#include <functional>
#include <string>

#include "instrumentation/ClassCache.h"
#include "instrumentation/ScopedInstrumentation.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Events.h"

namespace live_test_support {

class RetransformPassHook : public Zor::InstrumentClassEvents {
 public:
  // A feature's instrumentClass: loader, class, its internal name, bytes,
  // scope.
  using Pass = std::function<void(Zor::Loader&, Zor::Class&, const std::string&, Zor::ClassBytes&,
                                  ScopedInstrumentation&)>;

  // source: the ScopedInstrumentation source the retransformations count as.
  RetransformPassHook(Pass pass, int source) : pass_(std::move(pass)), source_(source) {}

  void onInstrumentClass(Zor::Loader& loader, Zor::Class& cls, Zor::ClassBytes& bytes) override {
    Zor::TypedStorage<ClassCache, Zor::Class, false> cache(cls.storage());
    {
      ScopedInstrumentation scope(cls, cache, source_);
      pass_(loader, cls, cls.internalName(), bytes, scope);
    }
    ++calls;
    bytes.instrument();
  }

  int calls = 0;

 private:
  Pass pass_;
  int source_;
};

}  // namespace live_test_support
