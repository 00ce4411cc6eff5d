#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ProcessData.h"

namespace ZizoDude {

// Questions about a process built on ProcessImpl: which of its loaded images
// is a given library, its unique id, and the own CPU share.
class Process {
 public:
  // The answer a cache keeps for a process in which the library was not found.
  static const std::string EMPTY_PATH;

  // The first image loaded in pid whose path contains, ignoring case, a file
  // name of one of the library names [first, last) ("jvm" -> "libjvm.so").
  // cache (key of getProcessCacheKey -> path, EMPTY_PATH when not found) is
  // used and filled when given; it is cleared when it outgrows 5,000 entries.
  static bool getLibraryFromProcess(long long pid, const std::string* first, const std::string* last,
                                    std::string& out, std::map<std::string, std::string>* cache);
  // processUniqueId(pid), "-", then each name followed by "-"; false when the
  // process's id is 0 (it could not be read).
  static bool getProcessCacheKey(long long pid, const std::string* first, const std::string* last,
                                 std::string& key);
  static bool isContainedInLibrary(const std::string& path, const std::vector<std::string>& names);
  // The process's start time in units of 10 seconds, combined by exclusive or
  // with pid << 32 (pid as given, so -1 for the own process gives a value of
  // its own); 0 when the process cannot be read.
  static long long processUniqueId(long long pid);
  // The own process's CPU share since the previous call, in hundredths of a
  // percent of the whole machine (10000: every core busy), in data.load1.
  // The first call (*previous null) allocates the reading that later calls
  // compare with (the caller owns it) and returns false. A later call returns
  // false, and leaves the reading alone, when no clock tick passed since it
  // or the number of cores is unknown.
  static bool getMyCPUUsage(CPUData& data, CPUTime** previous);
};

}  // namespace ZizoDude
