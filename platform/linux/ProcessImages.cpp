// Listing the images loaded in a process.
//
// The fast listing asks the dynamic loader: for the own process its list of
// loaded objects (dl_iterate_phdr), for another process the file mappings of
// /proc/<pid>/maps, each file once. The slow listing walks the address space
// region by region and names the file of every file-backed region, as often
// as it is mapped.
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "platform/ProcessImpl.h"
#include "platform/linux/ProcFs.h"

namespace ZizoDude {

namespace {

// Cleared for the rest of the process's life by the first failed fast listing.
std::atomic<bool> shouldRunFast{true};

constexpr int kMaxRegions = 10000;

int collectLoadedObject(struct dl_phdr_info* info, size_t, void* data) {
  auto& out = *static_cast<std::vector<std::string>*>(data);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    out.push_back(info->dlpi_name);
  } else if (out.empty()) {
    // The main program comes first and has no name in the loader's list.
    std::string executable;
    if (ProcessImpl::getExecutable(ProcessImpl::id(), executable)) out.push_back(executable);
  }
  return 0;
}

// The path of a maps line ("start-end perms offset dev inode   path"), or ""
// for an anonymous region or a pseudo one ("[heap]", "[stack]", "[vdso]").
std::string pathOfMapsLine(const std::string& line) {
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %*s %*u %n", &consumed) < 0 || consumed <= 0) {
    return std::string();
  }
  if (static_cast<size_t>(consumed) >= line.size() || line[consumed] != '/') return std::string();
  return line.substr(static_cast<size_t>(consumed));
}

enum class MapsResult { kListed, kUnreadable, kFailed };

// Appends the file paths of /proc/<pid>/maps, each once or once per region.
MapsResult listMappedFiles(long long pid, bool eachOnce, std::vector<std::string>& out) {
  std::string text;
  if (!ProcFs::readFile(ProcFs::entry(pid, "maps"), text)) {
    // A process that is gone, or one whose memory we may not inspect (another
    // user's): nothing to list, and the slow walk could not do better.
    return errno == ENOENT || errno == ESRCH || errno == EACCES || errno == EPERM ? MapsResult::kUnreadable
                                                                                  : MapsResult::kFailed;
  }
  std::set<std::string> listed;
  int regions = 0;
  size_t start = 0;
  while (start < text.size() && regions < kMaxRegions) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string path = pathOfMapsLine(text.substr(start, end - start));
    start = end + 1;
    ++regions;
    if (path.empty()) continue;
    if (eachOnce && !listed.insert(path).second) continue;
    out.push_back(path);
  }
  return MapsResult::kListed;
}

}  // namespace

void ProcessImpl::getProcessLibraries(long long pid, std::vector<std::string>& out) {
  if (shouldRunFast.load()) {
    if (getProcessLibrariesFast(pid, out)) return;
    // Only the thread that clears the flag logs, so the warning comes once.
    if (shouldRunFast.exchange(false)) {
      ApplicationServices::logger().warning(
          "Failed to execute getProcessLibrariesFast(), running getProcessLibrariesSlow instead.");
    }
  }
  getProcessLibrariesSlow(pid, out);
}

bool ProcessImpl::getProcessLibrariesFast(long long pid, std::vector<std::string>& out) {
  if (pid == id()) {
    std::vector<std::string> images;
    ::dl_iterate_phdr(collectLoadedObject, &images);
    out.insert(out.end(), images.begin(), images.end());
    return true;
  }
  std::vector<std::string> images;
  const MapsResult result = listMappedFiles(pid, true, images);
  if (result == MapsResult::kFailed) {
    // Done when the process ended meanwhile; else let the slow walk try.
    return !isProcessRunning(static_cast<int>(pid), false);
  }
  out.insert(out.end(), images.begin(), images.end());
  return true;
}

bool ProcessImpl::getProcessLibrariesSlow(long long pid, std::vector<std::string>& out) {
  return listMappedFiles(pid, false, out) == MapsResult::kListed;
}

}  // namespace ZizoDude
