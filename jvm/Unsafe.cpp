#include "jvm/Unsafe.h"

namespace Zor {

Unsafe* Unsafe::instance() {
  // Never destroyed: natives may still be bound while the process exits.
  static Unsafe* unsafe = new Unsafe();
  return unsafe;
}

}  // namespace Zor
