#include "platform/ClassesFile.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include "platform/ProcessImpl.h"
#include "platform/StringUtil.h"

namespace ZizoDude {

namespace {

constexpr long long kHeader = 0x000005D680000001LL;

// The process id in a spill file's name, or -1 when the part is no process id
// at all. Such a file was not written by this code (or its name was
// damaged); reading it as pid 0 would call it abandoned and delete it.
long pidOfFileName(const std::string& part) {
  if (part.empty() || !StringUtil::isNumber(part)) return -1;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(part.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value <= 0 || value > INT_MAX) return -1;
  return value;
}

}  // namespace

bool ClassesFile::init(const std::string& dir, const std::string& pid, const std::string& batch, int count,
                       bool fastCache) {
  return ClassesFileImpl::init(dir, pid, batch, "clf", ".clsf", kHeader, count, fastCache);
}

long ClassesFile::writeClass(int id, const std::string& name, const signed char* bytes, unsigned int length) {
  totalBytes.fetch_add(length);
  classCount.fetch_add(1);
  return ClassesFileImpl::writeClass(id, name, bytes, length);
}

uint16_t ClassesFile::removeAbandonedClassFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return 0;

  unsigned count = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    if (path.extension() != ".clsf") continue;
    const std::vector<std::string> parts = StringUtil::split(path.filename().string(), "_", 0);
    if (parts.size() < 2) continue;
    const long pid = pidOfFileName(parts[1]);
    if (pid < 0 || ProcessImpl::isProcessRunning(static_cast<int>(pid), false)) continue;
    // unlink, not remove: a folder that happens to end in ".clsf" stays.
    if (::unlink(path.c_str()) == 0) ++count;
  }
  return static_cast<uint16_t>(
      count > std::numeric_limits<uint16_t>::max() ? std::numeric_limits<uint16_t>::max() : count);
}

}  // namespace ZizoDude
