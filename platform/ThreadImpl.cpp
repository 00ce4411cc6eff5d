#include "platform/ThreadImpl.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace ZizoDude {

int ThreadImpl::getCurrentThreadIntId() {
  // Cached per thread: the log line asks for it on every line.
  static thread_local int tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace ZizoDude
