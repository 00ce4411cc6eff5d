#pragma once

#include "hits/encoders/SnapshotTypes.h"

namespace Zor {
class Local;
}

// The document type of a Java type descriptor: one primitive letter gives
// its type, anything longer is a reference (OBJECT_REF), nothing or an
// unknown letter (the "V" of void among them) gives 0.
class TypeUtil {
 public:
  static ValueType getType(Zor::Local& local);
  // isUnsigned: B, S, I and J give the unsigned types (the .NET flavour;
  // the JVM encoders pass false).
  static ValueType getType(const char* descriptor, bool isUnsigned);
};
