#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ProcessData.h"

namespace ZizoDude {

// Facts about the machine. Every operation may run on any thread; failures
// answer 0, false or an error line, never an exception.
class SystemImpl {
 public:
  // Physical memory in bytes (pages the kernel manages × page size).
  static unsigned long long getRAMSize();
  // The size of a memory page in bytes.
  static unsigned int getPageSize();
  // Memory that is free right now in bytes: pages nobody uses (the kernel's
  // MemFree), not counting page cache that could be reclaimed.
  static unsigned long long getRAMAvailable();
  // Logical CPUs online.
  static int getNumberOfCPUCores();
  // The 1, 5 and 15 minute load averages (runnable and uninterruptible tasks,
  // averaged); valid is set in any case, the result says whether they were
  // read. The second argument has no effect.
  static bool getCPUData(CPUData& data, CPUTime** unused);
  // The lines "ulimit -a" prints: the resource limits of the own process.
  static std::vector<std::string> getUserLimits();
  static std::map<std::string, std::string> getSecurityProviders();
  static bool isAdmin();
};

}  // namespace ZizoDude
