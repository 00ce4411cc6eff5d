#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class MirvaneLogger;

// The one merged map of configuration keys and values that the agent starts
// from, and the few values derived from it before the typed settings exist.
// Written only while the agent loads, on the load entry point's thread before
// any agent thread exists; read without a lock afterwards. A key with an
// empty value counts as not set for every derived value.
class AgentConfigurations {
 public:
  // Builds the map once per process, while the agent loads: the
  // environment, the JVM's -D properties and the agent option string, each
  // over the one before; then the agent's folders and environments, which
  // see user.env and shared.env from these three sources only; then the
  // settings files' keys, written and prefixed, where still missing. The
  // size limit of the configuration files comes from the three sources
  // alone, like the environments' folders: a file cannot raise the limit it
  // is read under. False
  // after a user-facing error line when the folders or the settings files
  // fail; the map then keeps what was merged before. The settings files
  // never make it throw; the validator, its caller, catches the rest.
  static bool init(const std::string& options);
  // Makes the platform layer's loggers ask this map and the agent's folders
  // (LoggingConfiguration). Before it they answer as for an empty
  // configuration. Safe to call more than once.
  static void installLogging();

  // Merges one source, in key order: an entry is stored when `override` is
  // true or the key is missing; when `prefix` is not empty and the key lacks
  // it, the same is done for prefix + key.
  static void fillFromMap(const std::map<std::string, std::string>& source, bool override,
                          const std::string& prefix);
  // One information record: "Agent Configuration Map:" and a "\n\t" key ": "
  // value line for every key with a value, in key order. Values whose key
  // names a secret are shown as "[REDACTED]".
  static void logConfigurationMap(MirvaneLogger& logger);
  // The text to show for one configuration entry: "[REDACTED]" when the key
  // names a secret; the VO_ARGS entry (a list of its own) item by item; URL
  // passwords hidden (JVMPropertyCensor::displayValue).
  static std::string displayValue(const std::string& key, const std::string& value);
  // The credentials of this map (JVMPropertyCensor::credentialsInValue) and
  // of the JVM's command line and option variables (JVMOptions::
  // credentials): the agent's token and proxy password, -D values,
  // "--name=value" and "--name value" arguments whose names mark a
  // credential, and URL passwords; not the values the display only hides,
  // such as user names and folders. Held by the caller, never shown.
  static std::vector<std::string> secretValues();

  static const std::map<std::string, std::string>& configurationMap();

  static std::string userEnvPath();
  static std::string sharedEnvPath();
  // collector.url without one trailing "/", with a retired console address
  // rewritten to its collector (logged on every call).
  static std::string collectorUrl();
  // master.endpoints, else daemon.endpoints, else masterEndpoints.
  static std::string multiEndPoints();
  // Why the collector URL as given (or an endpoint of the list) cannot be
  // used, as the line that says so, or "" when it can: a byte outside
  // printable ASCII (a URL must carry such characters percent-encoded), a
  // scheme other than http and https, no host, a port that is not 1 to
  // 65535. A password in the URL is not shown.
  static std::string collectorUrlProblem();
  // The warning when no collector URL is given, or one is given empty (and
  // no endpoint list either): the agent sends to the default; "" otherwise.
  static std::string collectorUrlWarning();
  // log.file, else logfile.
  static std::string logFile();
  // shutdown.gracetime in seconds; 2 when not set.
  static int64_t shutdownSleep();
  // max.config.file.size: a positive whole number of bytes (blanks around
  // it and a "+" taken), else (and when not set) ConfigurableObject's
  // default. False for a value given that is not such a number.
  static bool maxConfigFileSize(uint64_t& bytes);
  // "true" in any case or "1" is true, anything else false; true when not set.
  static bool noUserLogging();
  static bool forceMonitoring();

  // Old collector URL prefix to its replacement, walked in key order.
  static const std::map<std::string, std::string>& collectorUrlRewrites();

  // Empties the map, for a process that builds its configuration again.
  static void clear();

 private:
  static std::map<std::string, std::string>& map();
  // The value of key, or "" when absent.
  static std::string value(const std::string& key);
  static bool booleanOrTrue(const std::string& key);
};
