#pragma once

// Java 8 HotSpot's type speculation can crash the JVM (JDK-8038636, fixed in
// Java 9): on Java 8 the agent switches off UseTypeSpeculation and
// TypeProfileLevel by zeroing their variables inside the JVM library. Any
// other Java version needs nothing.

#include <set>
#include <string>

class JVMBugsFixer {
 public:
  // Runs the fix; when it fails, adds its reason to `errors` and returns true.
  static bool fixAll(std::set<std::string>& errors);
  // True when there is nothing to fix or the fix succeeded.
  static bool fixIsAliveClosure();
  // Zeroes the JVM library's symbol that `name` finds; whether it was found.
  static bool disableSymbol(const char* name);
  static void disableMemory(unsigned char* address, unsigned int size);
};
