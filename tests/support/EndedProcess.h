#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel_test {

// The id of a process that ran and is gone (waited for): what a file named
// after an ended process carries.
inline pid_t endedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace ostrel_test
