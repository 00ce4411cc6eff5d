#pragma once

#include <map>
#include <string>
#include <vector>

namespace ZizoDude {

// The own process's environment variables.
class Environment {
 public:
  // Appends name, value, name, value ... in environment order. Entries
  // without "=" or beginning with "=" are skipped; the value is everything
  // after the first "=".
  static void allEnvVariables(std::vector<std::string>& out);
  // Stores every variable whose name starts with prefix as name -> value.
  static void prefixedEnvVariables(std::map<std::string, std::string>& out, const std::string& prefix);
  // The value, or "" when unset.
  static std::string getEnv(const std::string& name);
};

}  // namespace ZizoDude
