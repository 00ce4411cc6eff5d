#pragma once

#include <string>
#include <vector>

#include "instrumentation/ClassBytesAllocator.h"
#include "jvm/Handles.h"

namespace HitV5 {
class PHitV5;
}
namespace Scm {
class PScmRef;
}
namespace Zor {
class Class;
class Context;
}  // namespace Zor

// Attaches to a hit the bytes of the classes whose frames the collector shows
// in full: one `java_stack_class` (bytes, MD5 checksum, name, source
// reference) per distinct class and loader among the in-filter frames of the
// hit's first thread, and each such frame stamped with its class's checksum.
// Runs on the worker thread while the hit is prepared for sending.
class ClassBytesEncoder {
 public:
  // Where the bytes of loaded classes are kept (the class-load manager's
  // store); installed by the agent at start-up.
  class Store {
   public:
    virtual ~Store() = default;
    // The class file's bytes, or an empty block.
    virtual ClassBytesDataPtr getClassBytes(int loaderIndex, long long classHash) = 0;
    // The class's source reference, or null.
    virtual const Scm::PScmRef* getClassSourceRef(Zor::Context* ctx, int loaderIndex,
                                                  long long classHash) = 0;
  };

  // nullptr: no store, so no frame gets its class's bytes.
  static void install(Store* store);

  static void attachClassBytes(Zor::Context* ctx, HitV5::PHitV5* hit,
                               std::vector<Zor::Shared<Zor::Class>*>* relevantClasses);
  static void attachJavaClassBytes(Zor::Context* ctx, HitV5::PHitV5* hit);
  // True, with the bytes' MD5 as 32 lower-case hex digits and a reference to
  // the block, when the store has bytes for the class.
  static bool getClassChecksumAndBytes(int loaderIndex, long long classHash, std::string* checksum,
                                       ClassBytesDataPtr* block);
};
