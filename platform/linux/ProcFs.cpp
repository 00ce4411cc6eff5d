#include "platform/linux/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ZizoDude {

namespace {

// The wall-clock time of the boot, from "btime" of /proc/stat. Read once:
// the kernel recomputes it from the current clock on every read, so a clock
// step would otherwise move every process's start time, and the start time
// feeds the process's unique id.
long long bootTimeSeconds() {
  static const long long value = [] {
    std::string text;
    if (!ProcFs::readFile("/proc/stat", text)) return -1LL;
    const char* found = std::strstr(text.c_str(), "\nbtime ");
    if (found == nullptr) return -1LL;
    return std::strtoll(found + 7, nullptr, 10);
  }();
  return value;
}

long long clockTicksPerSecond() {
  static const long long value = ::sysconf(_SC_CLK_TCK);
  return value;
}

// "Uid:\t<real>\t<effective>\t<saved>\t<fs>" and the same for "Gid:". The
// file starts with "Name:", so the keys always follow a line feed.
bool readIdLine(const std::string& status, const char* key, unsigned& real, unsigned& effective) {
  const std::string prefix = std::string("\n") + key;
  const size_t at = status.find(prefix);
  if (at == std::string::npos) return false;
  const size_t from = at + prefix.size();
  std::istringstream fields(status.substr(from, status.find('\n', from) - from));
  unsigned long r = 0, e = 0;
  if (!(fields >> r >> e)) return false;
  real = static_cast<unsigned>(r);
  effective = static_cast<unsigned>(e);
  return true;
}

}  // namespace

bool ProcFs::readFile(const std::string& path, std::string& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  const int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
  return ok;
}

std::string ProcFs::entry(long long pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

bool ProcFs::readRecord(long long pid, ProcRecord& out) {
  if (pid <= 0) return false;
  std::string text;
  if (!readFile(entry(pid, "stat"), text)) return false;
  // "<pid> (<comm>) <state> <ppid> ..."; comm may hold blanks and ")", so it
  // ends at the last ")".
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (std::strtoll(text.c_str(), nullptr, 10) != pid) return false;

  // After ") ": field 3 (state) onwards; the start time is field 22.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number < 22; ++number) {
    if (!(fields >> field)) return false;
  }
  unsigned long long startTicks = 0;
  if (!(fields >> startTicks)) return false;
  const long long boot = bootTimeSeconds();
  const long long hz = clockTicksPerSecond();
  if (boot < 0 || hz <= 0) return false;

  out.pid = pid;
  out.command = text.substr(open + 2, close - open - 2);
  out.startSeconds = boot + static_cast<long long>(startTicks / hz);
  out.startMicros = static_cast<long long>((startTicks % hz) * 1000000ULL / hz);
  return true;
}

bool ProcFs::readCredentials(long long pid, ProcCredentials& out) {
  if (pid <= 0) return false;
  std::string status;
  if (!readFile(entry(pid, "status"), status)) return false;
  ProcCredentials credentials;
  if (!readIdLine(status, "Uid:", credentials.realUid, credentials.effectiveUid) ||
      !readIdLine(status, "Gid:", credentials.realGid, credentials.effectiveGid)) {
    return false;
  }
  out = credentials;
  return true;
}

std::vector<long long> ProcFs::listPids() {
  std::vector<long long> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (struct dirent* item = ::readdir(dir)) {
    char* end = nullptr;
    const long long pid = std::strtoll(item->d_name, &end, 10);
    if (pid > 0 && end != item->d_name && *end == '\0') pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

}  // namespace ZizoDude
