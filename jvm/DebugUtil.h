#pragma once

// Method names for log lines.

#include <string>

namespace Zor {
class Method;
}

class DebugUtil {
 public:
  // The declaring class's type signature, ";", the method's name and
  // descriptor ("Lcom/example/Foo;;bar(I)V"); "(null)" when any of them is
  // unknown.
  static std::string methodDebugName(Zor::Method& method);
};
