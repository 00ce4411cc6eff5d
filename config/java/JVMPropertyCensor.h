#pragma once

#include <string>

// Tells which JVM property and configuration key names hold secrets, by the
// words they contain. Whatever shows configuration values (the agent log,
// the start-up report, hits) writes REDACTED in place of such a value.
class JVMPropertyCensor {
 public:
  // The text shown in place of a hidden value.
  static const char* const REDACTED;

  // True when the name contains, ignoring ASCII case, "user", "pass", "pwd",
  // "cred", "key" or "token": db.Password, api_key and user.home all do.
  static bool shouldCensorJVMProperty(const std::string& name);
  // The value to show for name: the value itself, or REDACTED.
  static std::string displayValue(const std::string& name, const std::string& value);
  // A comma-separated list of key and value items (as in VO_ARGS) with the
  // value of every item whose key names a secret shown as REDACTED; all else
  // stays as written.
  static std::string displayOptionList(const std::string& items);
  // A command line of blank-separated arguments with the value of every
  // "-Dname=value" whose name names a secret shown as REDACTED.
  static std::string displayCommandLine(const std::string& commandLine);
};
