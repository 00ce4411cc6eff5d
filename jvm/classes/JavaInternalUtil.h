#pragma once

// Java-side helpers of the settings subsystem; only what the diagnostic
// streams need so far.

#include <string>

namespace Zor {
namespace Classes {
struct Throwable;
}
}  // namespace Zor

class JavaInternalUtil {
 public:
  // The throwable's printed stack trace (printStackTrace into a
  // StringWriter); false, with the context's error cleared, when it cannot
  // be had.
  static bool getThrowableStackTrace(Zor::Classes::Throwable& throwable, std::string& out);
};
