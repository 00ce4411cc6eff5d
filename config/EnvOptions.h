#pragma once

#include <map>
#include <string>

struct ProcessInputs;

// Configuration given through environment variables: the items of VO_ARGS,
// keys as written, and every variable whose name begins "VO_" as a prefixed,
// lower-cased key with "." for "_". Filled once at load; read-only afterwards.
class EnvOptions {
 public:
  static constexpr const char* UNITED_ENV_VAR_FOR_ARGS = "VO_ARGS";
  // Shown by the start-up report of the .NET flavour; not read here.
  static constexpr const char* ADDITIONAL_PROFILERS_ENV_VAR = "VO_PROFILERS";

  // Reads the running process's environment.
  static void initialize();
  // Reads the given environment (any earlier content is dropped).
  static void initialize(const ProcessInputs& inputs);

  // The key of a "VO_" variable (its first three characters dropped):
  // "VO_Log_File" gives "kavrin.quenta.log.file".
  static std::string keyOfVariable(const std::string& name);

  static const std::map<std::string, std::string>& options();
  static bool hasOption(const std::string& key);
  // The value, or "" when absent.
  static std::string getOption(const std::string& key);

 private:
  static std::map<std::string, std::string>& map();
};
