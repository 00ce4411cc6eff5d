#pragma once

#include <string>

namespace Zor {
class Class;
}

// The retransformation that the worker runs on this thread: the class it is
// retransforming and the bytes that the class-file load hook received and
// returned for it. The hook recognises the worker's own retransformation by
// the class, and the worker dumps the two byte versions of a class that
// failed. Only the calling thread touches its record.
struct RetransformRecord {
  // The class being retransformed; null when none.
  Zor::Class* cls = nullptr;
  std::string before;
  std::string after;

  // The calling thread's record.
  static RetransformRecord& current();
};
