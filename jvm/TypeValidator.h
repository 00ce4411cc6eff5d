#pragma once

// Remembers which classes are subtypes of a given type (Throwable, the class
// loaders), keyed by (loader id, class name). Classes load superclass first,
// so a class is of the type when its superclass was recorded, or when it is
// the type itself or a direct subclass of it.

#include "platform/LocalStorageMap.h"

#include <string>

namespace Zor {

class TypeValidator {
 public:
  static const char* const THROWABLE;
  static const char* const CLASS_LOADER;

  // MurmurHash3 x86 32-bit (seed 2134123) of the decimal loader id followed
  // by the name.
  static int generateKey(int loaderId, const std::string& name);
  static void add(ZizoDude::LocalStorageMap& map, int loaderId, const std::string& name);
  static bool isOfType(ZizoDude::LocalStorageMap& map, int loaderId, const std::string& name,
                       int superLoaderId, const std::string& superName, const std::string& typeName);
};

}  // namespace Zor
