#pragma once

#include <string>
#include <vector>

namespace ZizoDude {

// The kernel's record of one process as /proc gives it: what the layer takes
// from the process table (start time, command name, credentials).
struct ProcRecord {
  long long pid = 0;
  // Start of the process as wall-clock time: the kernel's start tick (ticks
  // since boot) added to the boot time, so its precision is one clock tick.
  long long startSeconds = 0;
  long long startMicros = 0;
  // The command name of /proc/<pid>/stat ("comm": the executable's file name,
  // at most 15 bytes, or what the process set with prctl).
  std::string command;
};

// Process credentials from /proc/<pid>/status.
struct ProcCredentials {
  unsigned realUid = 0;
  unsigned effectiveUid = 0;
  unsigned realGid = 0;
  unsigned effectiveGid = 0;
};

// Readers of /proc. Every reader answers false when the file cannot be read
// or does not have the expected shape; none throws.
class ProcFs {
 public:
  // The whole of a /proc file (their sizes are reported as 0, so they are
  // read until end of file). errno tells why when it fails.
  static bool readFile(const std::string& path, std::string& out);
  // /proc/<pid>/stat; succeeds only when the record's own pid is pid.
  static bool readRecord(long long pid, ProcRecord& out);
  static bool readCredentials(long long pid, ProcCredentials& out);
  // The ids of every process /proc shows, in directory order.
  static std::vector<long long> listPids();
  // The path of a /proc entry of a process, e.g. entry(12, "maps").
  static std::string entry(long long pid, const char* name);
};

}  // namespace ZizoDude
