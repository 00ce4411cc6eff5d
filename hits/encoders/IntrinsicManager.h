#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "hits/encoders/IntrinsicType.h"

class ClassCache;
class RecordingStateManager;
namespace Zor {
class Class;
class Context;
template <class T, class Owner, bool linkToHead>
class TypedStorage;
}  // namespace Zor

// The one-time set-up of the encoders of well-known JDK classes, the
// intrinsic type of any class, and the two field look-ups every set-up uses.
class IntrinsicManager {
 public:
  using CacheHandle = Zor::TypedStorage<ClassCache, Zor::Class, false>;

  // Runs every encoder's set-up once, under the writer side of recording's
  // hit lock (no hit is encoding meanwhile; null: no lock); later calls
  // return at once, even when some encoders failed to register.
  static void initIntrinsics(Zor::Context* ctx, RecordingStateManager* recording);
  // The .NET flavour's per-class registration; nothing on a JVM.
  static void initIntrinsicsDynamically(Zor::Class& cls) {}

  // The class's type, computed once per class and kept in its cache: a
  // marked class keeps its mark, any other class takes its superclass's type
  // (classes without a superclass, and those whose superclass has no
  // storage, get IT_OBJECT).
  static IntrinsicType retrieveIntrinsicType(Zor::Class& cls, CacheHandle& cache);

  // Whether the class itself declares a field of that name (inherited
  // fields are not seen). With a descriptor, the first declared field of
  // that name decides.
  static bool isFieldPresent(Zor::Class& cls, const std::string& name);
  static bool isFieldPresent(Zor::Class& cls, const std::string& name, const std::string& desc);
  // The raw offset of a field the class declares; -1, after a warning naming
  // class and field, when it declares none.
  static int64_t objectFieldOffset(Zor::Class& cls, const std::string& name);

  static bool initialized() { return intrinsicsInitizalized.load(std::memory_order_acquire); }
  // Tests: makes the next initIntrinsics run again.
  static void resetForTests() { intrinsicsInitizalized.store(false); }

 private:
  static std::atomic<bool> intrinsicsInitizalized;
};
