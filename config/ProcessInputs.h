#pragma once

#include <map>
#include <string>
#include <vector>

// What the configuration reads of its own process: the argument vector and
// the environment variables. Kept as plain data, so the sources parse any
// process's inputs the same way.
struct ProcessInputs {
  // The argument vector as the kernel holds it, program name first.
  std::vector<std::string> commandLine;
  // Name to value; a name given twice keeps its first value, as getenv does.
  std::map<std::string, std::string> environment;

  // The variable's value, or "" when it is not set.
  std::string getEnv(const std::string& name) const;

  // The inputs of the running process.
  static ProcessInputs current();
};
