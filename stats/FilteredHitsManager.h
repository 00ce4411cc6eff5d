#pragma once

namespace Zor {
class Thread;
}

// The quick exception filter: the first gate of every thrown exception, after
// the exception type check and before the check for class filters. In this
// agent it lets every exception through; it reads and changes nothing, so any
// number of application threads call it at once.
class FilteredHitsManager {
 public:
  FilteredHitsManager() = default;

  bool quickExceptionFilter(Zor::Thread& thread) const { return true; }
};
