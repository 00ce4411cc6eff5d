#pragma once

// Least forms of the services that the agent core (AgentApp) and the
// settings give the diagnostic streams, in one place until their owners
// land (then replaced, not wrapped). Each answers what the calling flow
// needs to go on; tests and the application set the pointers.

#include <string>

class DiagVerboseLogger;
class StringHasher;

struct DiagServices {
  // AgentApp::pid: the process id.
  static int (*pid)();
  // AgentApp::universalHasher: a Murmur3 hasher with the universal seed.
  static StringHasher& (*universalHasher)();
  // AgentApp::diagVerboseLogger: one disabled logger for the process.
  static DiagVerboseLogger& (*diagVerboseLogger)();
  // AgentSettings::verboseDiag ("kavrin.quenta.verbose.diag"): false.
  static bool (*verboseDiag)();
  // The capture engine's "roz-verbose-diag" setting: false.
  static bool (*rozVerboseDiagnostic)();
  // AgentPaths::loggingDir: the agent log folder.
  static std::string (*loggingDir)();
};
