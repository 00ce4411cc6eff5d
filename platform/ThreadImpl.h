#pragma once

namespace ZizoDude {

// Facts about threads of the own process.
class ThreadImpl {
 public:
  // The kernel's id of the calling thread (gettid on Linux): the thread id
  // stamped on log lines. Unique among live threads of the whole system and
  // the same number that /proc/<pid>/task lists and that debuggers show.
  static int getCurrentThreadIntId();
};

}  // namespace ZizoDude
