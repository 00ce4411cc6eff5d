#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ProcessData.h"

namespace ZizoDude {

// Facts about processes: the own one and others, read from the kernel (on
// Linux from /proc). Every operation may run on any thread and none throws;
// failures answer false, 0, "" or an empty list.
class ProcessImpl {
 public:
  // The id of the own process.
  static int id();

  // User and kernel CPU time of the own process in microseconds; always true.
  static bool getMyCPUUsage(ProcessCPUUsage& out);
  // A times() reading into out (ticks, userTicks, systemTicks); false when
  // times fails.
  static bool getCpuTimes(CPUTime* out);
  // The age of a process (-1: the own one) in whole seconds, times 1,000,000.
  static bool getProcessRunningTime(long long pid, long long& out);
  // Not provided: always false.
  static bool getProcessResidentMemory(long long pid, long long& out);
  // Whether a process with this id exists (a zombie that was not yet waited
  // for counts as existing). The flag has no effect.
  static bool isProcessRunning(int pid, bool unused);
  // Always false: the agent runs in 64-bit JVMs only.
  static bool is32BitProcess(int pid);
  // The own process's arguments, argv[0] to argv[argc-1].
  static std::vector<std::string> getCommandLine();
  // The arguments of a process joined by single blanks; false when they
  // cannot be read or there are none (kernel threads, zombies).
  static bool getProcessCommandLineString(long long pid, std::string& out);
  // Appends the paths of the images (executable and shared libraries) loaded
  // in a process: the fast listing while it works, else the slow one.
  static void getProcessLibraries(long long pid, std::vector<std::string>& out);
  // True when the listing is done (also when there was nothing to list),
  // false when the slow listing should be tried.
  static bool getProcessLibrariesFast(long long pid, std::vector<std::string>& out);
  static bool getProcessLibrariesSlow(long long pid, std::vector<std::string>& out);
  // Not provided: appends nothing.
  static void getProcessMemoryMaps(long long pid, std::vector<std::string>& out);
  // Copies size bytes at address of process pid into out; out, or null on a
  // failure or without out. The task argument has no meaning on Linux (the
  // process is named by its pid).
  static unsigned char* readProcessMemory(long long pid, unsigned int task, unsigned long address,
                                          unsigned long size, bool logFailure, unsigned char* out);
  // Three lines about the own CPU times for a status report.
  static void logProcessMemoryStatus(std::vector<std::string>& lines, const char* title, const char* prefix);
  static bool getProcessUidAndGid(long long pid, unsigned& realUid, unsigned& realGid, unsigned& effectiveUid,
                                  unsigned& effectiveGid);
  // Everything readable from fd until end of file or an error (logged).
  static std::string readPipeToEnd(int fd);
  // Runs the program at path, which must be a fixed absolute path, with args
  // and with the user and group ids of process originatorPid; collects its
  // standard output and error. No shell is involved. The last argument has no
  // effect.
  static ProcessResult runProcessAsOriginatorPid(const std::string& path,
                                                 const std::vector<std::string>& args,
                                                 long long originatorPid, int unused);
  // Does nothing: the agent never ends the JVM's process.
  static void exitProcess(bool unused);
  static bool isRunInsideDocker(long long pid);
  // The 1, 5 and 15 minute load averages, two decimals each, blank-separated;
  // "" when not available.
  static std::string getSystemLoadAverage();
  // The path of a process's executable.
  static bool getExecutable(long long pid, std::string& out);
  // Own process only: the open descriptors and the sockets among them.
  static bool getProcessFdInfo(int pid, FDInfo& out);
  // The number of threads of a process.
  static bool getProcessThreadCount(int pid, int& out);
  // "N/A".
  static std::string processInfoToString(long long pid);
  // The ids of the processes that run a JVM. cache (pid:start -> answer) is
  // consulted and then replaced by what this call saw.
  static void listVMpids(std::vector<long long>& pids, std::map<std::string, bool>* cache);
};

}  // namespace ZizoDude
