#pragma once

#include <cstdint>
#include <string>

namespace ZizoDude {

// CPU time the own process used, from getrusage.
struct ProcessCPUUsage {
  int64_t userMicros = 0;
  int64_t kernelMicros = 0;
};

// One reading of times(): all figures in clock ticks (sysconf(_SC_CLK_TCK)
// per second). `ticks` is the elapsed real time since an arbitrary point in
// the past (on Linux: since boot), so only differences between two readings
// mean anything.
struct CPUTime {
  int64_t ticks = 0;
  int64_t unused = 0;
  int64_t systemTicks = 0;  // CPU time the process spent in the kernel
  int64_t userTicks = 0;    // CPU time the process spent in user code
  int32_t cores = 0;        // logical CPUs online when the reading was taken
};

// System load, or the own process's CPU share (see Process::getMyCPUUsage).
struct CPUData {
  bool valid = false;
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

// Open descriptors of the own process, and how many of them are sockets.
struct FDInfo {
  int32_t fdCount = 0;
  int32_t socketCount = 0;
};

// The outcome of a program run by ProcessImpl::runProcessAsOriginatorPid.
struct ProcessResult {
  bool completed = false;        // the child was waited for
  bool originatorFound = false;  // the process whose identity it took exists
  int32_t exitCode = 0;
  std::string output;  // standard output
  std::string errors;  // standard error
};

}  // namespace ZizoDude
