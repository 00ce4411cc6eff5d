#pragma once

#include <string>
#include <vector>

// Tells which JVM property and configuration key names hold secrets, by the
// words they contain, and hides such values wherever the agent shows or
// sends a value, an option list or a command line (the agent log, the
// start-up report, the registration, hits): the value is replaced by
// REDACTED. A password written inside a URL ("scheme://user:<password>@host")
// is hidden the same way whatever the name it comes under.
class JVMPropertyCensor {
 public:
  // The text shown in place of a hidden value.
  static const char* const REDACTED;

  // True when the name contains, ignoring ASCII case, "user", "pass", "pwd",
  // "cred", "key" or "token": db.Password, api_key and user.home all do.
  static bool shouldCensorJVMProperty(const std::string& name);
  // The value to show for name: REDACTED when the name names a secret;
  // the items of an option list one by one for VO_ARGS (the variable or its
  // configuration key); otherwise the value read as a command line, since
  // variables such as JAVA_TOOL_OPTIONS and properties such as
  // sun.java.command hold one.
  static std::string displayValue(const std::string& name, const std::string& value);
  // A comma-separated list of key and value items (as in VO_ARGS and the
  // agent's option string) with the value of every item whose key names a
  // secret shown as REDACTED, and URL passwords hidden in the others; all
  // else stays as written.
  static std::string displayOptionList(const std::string& items);
  // One command-line argument: the value of "-Dname=value" and of
  // "--name=value" when the name names a secret, the option list of an
  // agent ("-agentpath:<library>=<options>", "-agentlib:<name>=<options>")
  // item by item, and URL passwords, hidden.
  static std::string displayArgument(const std::string& argument);
  // A command line of blank-separated arguments, each shown as
  // displayArgument shows it.
  static std::string displayCommandLine(const std::string& commandLine);
  // The text with the password of every "scheme://user:password@" replaced
  // by REDACTED.
  static std::string hideUrlPasswords(const std::string& text);

  // The texts that displayValue and displayArgument show as REDACTED,
  // appended to `out` as they are met (empty ones too), with the decoded
  // form of a URL password that holds percent escapes beside it: the values
  // a hit must not carry in clear either.
  static void hiddenInValue(const std::string& name, const std::string& value, std::vector<std::string>& out);
  static void hiddenInArgument(const std::string& argument, std::vector<std::string>& out);
};
