#include "platform/SystemImpl.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ScopedGuards.h"

namespace ZizoDude {

namespace {

// Starts "/bin/sh -c 'ulimit -a'" with its standard output on a pipe. ulimit
// is a shell built-in, so a shell it must be; but nothing variable reaches it:
// the program and its arguments are fixed, and it gets an empty environment
// (a shell reads start-up files named by ENV or BASH_ENV from its
// environment). The shell inherits our limits, which is what it reports.
// Returns 0 or the errno of the failure.
int spawnUlimit(ScopedPipeRAII& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("ulimit -a"), nullptr};
  char* envp[] = {nullptr};
  pid_t child = -1;
  // posix_spawn starts the child without copying the JVM's address space and
  // without running anything of ours in it.
  const int error = ::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (error != 0) {
    ::close(fds[0]);
    return error;
  }
  FILE* stream = ::fdopen(fds[0], "r");
  if (stream == nullptr) {
    const int fdopenError = errno;
    ::close(fds[0]);
    pipe.reset(nullptr, child);  // still waited for
    return fdopenError;
  }
  pipe.reset(stream, child);
  return 0;
}

}  // namespace

unsigned long long SystemImpl::getRAMSize() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
}

unsigned int SystemImpl::getPageSize() {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return pageSize > 0 ? static_cast<unsigned int>(pageSize) : 0;
}

unsigned long long SystemImpl::getRAMAvailable() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
}

int SystemImpl::getNumberOfCPUCores() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 0;
}

bool SystemImpl::getCPUData(CPUData& data, CPUTime**) {
  data.valid = true;
  double loads[3];
  if (::getloadavg(loads, 3) != 3) return false;
  data.load1 = loads[0];
  data.load5 = loads[1];
  data.load15 = loads[2];
  return true;
}

std::vector<std::string> SystemImpl::getUserLimits() {
  std::vector<std::string> lines;
  ScopedPipeRAII pipe;
  const int error = spawnUlimit(pipe);
  if (error != 0 || pipe.stream() == nullptr) {
    lines.push_back("Error retrieving user limits: Can't open pipe (errno: " + std::to_string(error) + ")");
    return lines;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe.stream()) != nullptr) {
    size_t length = std::strlen(buffer);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    lines.emplace_back(buffer, length);
  }
  if (lines.empty()) lines.push_back("Error retrieving user limits");
  return lines;
}

std::map<std::string, std::string> SystemImpl::getSecurityProviders() {
  return {};
}

bool SystemImpl::isAdmin() {
  return false;
}

}  // namespace ZizoDude
