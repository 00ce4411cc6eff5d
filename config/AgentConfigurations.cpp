#include "config/AgentConfigurations.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "config/AgentConfigParams.h"
#include "config/AgentOptions.h"
#include "config/AgentPaths.h"
#include "config/AgentSettingsManager.h"
#include "config/ConfigurableObject.h"
#include "config/ConfigurationReview.h"
#include "config/EnvOptions.h"
#include "config/LeadingInteger.h"
#include "config/OptionList.h"
#include "config/java/JVMOptions.h"
#include "config/java/JVMPropertyCensor.h"
#include "platform/ApplicationServices.h"
#include "platform/LoggingConfiguration.h"
#include "platform/MirvaneLogger.h"
#include "platform/StringUtil.h"
#include "platform/UserLogger.h"

namespace {

// The hosted service's web consoles once took the agents' messages under
// "/<tier>/vo-collector"; each environment now has a collector host of its own.
const char* const kProductionConsole = "https://app.varneth.com";
const char* const kProductionCollector = "https://collector.varneth.com";
const char* const kQaConsole = "https://app-qa.varneth.com";
const char* const kQaCollector = "https://collector-qa.varneth.com";
const char* const kUatConsole = "https://app-uat.varneth.com";
const char* const kUatCollector = "https://collector-uat.varneth.com";

// What the loggers of the platform layer ask of the configuration and of the
// agent's folders.
class ConfiguredLogging : public LoggingConfiguration {
 public:
  bool noUserLogging() const override { return AgentConfigurations::noUserLogging(); }
  std::string logFile() const override { return AgentConfigurations::logFile(); }
  std::string loggingDir() const override { return AgentPaths::loggingDir(); }
  void writeLogMessages() const override { AgentPaths::writeLogMessages(); }
};

}  // namespace

void AgentConfigurations::installLogging() {
  // Never destroyed: loggers are used until the process ends.
  static const ConfiguredLogging* const logging = new ConfiguredLogging();
  LoggingConfiguration::install(logging);
}

std::map<std::string, std::string>& AgentConfigurations::map() {
  // Never destroyed: read by agent threads that may outlive static destruction.
  static auto* configuration = new std::map<std::string, std::string>();
  return *configuration;
}

const std::map<std::string, std::string>& AgentConfigurations::configurationMap() {
  return map();
}

void AgentConfigurations::clear() {
  map().clear();
}

std::string AgentConfigurations::value(const std::string& key) {
  return OptionList::valueOf(map(), key);
}

bool AgentConfigurations::init(const std::string& options) {
  AgentSettingsManager::init(options);
  fillFromMap(EnvOptions::options(), true, "");
  fillFromMap(JVMOptions::jvmProperties(), true, "");
  fillFromMap(AgentOptions::options(), true, "");
  uint64_t limit = 0;
  // A value that is no number at all, an empty one included, is told with
  // the other numbers by the review below.
  if (!maxConfigFileSize(limit) &&
      ConfigurationReview::isWholeNumber(value(AgentConfigParams::MAA_MAX_CONFIG_FILE_SIZE))) {
    UserLogger::warn(std::string("Ignoring ") + AgentConfigParams::MAA_MAX_CONFIG_FILE_SIZE + "=" +
                     value(AgentConfigParams::MAA_MAX_CONFIG_FILE_SIZE) +
                     ": not a positive number of bytes; configuration files over " + std::to_string(limit) +
                     " bytes are refused.");
  }
  ConfigurableObject::setMaxFileSize(limit);
  if (!AgentPaths::initialize()) {
    UserLogger::error("Failed to initialize the agent.");
    return false;
  }
  std::map<std::string, std::string> settingsFiles;
  if (!AgentSettingsManager::load(settingsFiles)) {
    UserLogger::error("Failed to load setting.yaml. Cannot initialize the agent.");
    return false;
  }
  fillFromMap(settingsFiles, false, AgentConfigParams::KEY_PREFIX);
  for (const std::string& line : ConfigurationReview::review(map())) UserLogger::warn(line);
  return true;
}

void AgentConfigurations::fillFromMap(const std::map<std::string, std::string>& source, bool override,
                                      const std::string& prefix) {
  std::map<std::string, std::string>& target = map();
  for (const auto& [key, entry] : source) {
    if (override || target.count(key) == 0) target[key] = entry;
    if (!prefix.empty() && !StringUtil::startsWith(key, prefix)) {
      std::string prefixed = prefix + key;
      if (override || target.count(prefixed) == 0) target[prefixed] = entry;
    }
  }
}

void AgentConfigurations::logConfigurationMap(MirvaneLogger& logger) {
  // The map holds every -D property of the JVM and the agent token, and
  // VO_ARGS whole under a key of its own: keep their secrets out of the log.
  std::string text = "Agent Configuration Map:";
  for (const auto& [key, entry] : map()) {
    if (entry.empty()) continue;
    text += "\n\t" + key + ": " + displayValue(key, entry);
  }
  logger.information(text);
}

std::string AgentConfigurations::displayValue(const std::string& key, const std::string& value) {
  return JVMPropertyCensor::displayValue(key, value);
}

std::vector<std::string> AgentConfigurations::secretValues() {
  std::vector<std::string> values = JVMOptions::credentials();
  for (const auto& [key, entry] : map()) JVMPropertyCensor::credentialsInValue(key, entry, values);
  return values;
}

namespace {

// Why the agent cannot send to this URL, or "" when it can: a byte outside
// printable ASCII would go raw into the request line; libcurl would try any
// other scheme it knows (ftp, file, ...) with the agent's messages, and
// without a host or with a port out of range every request fails while the
// agent sits waiting. A URL without a scheme is libcurl's http. A text that
// is no URL at all is named as such before any of its parts is judged.
std::string urlProblem(const std::string& url) {
  // Shown with a password hidden and every odd byte escaped: a control
  // character printed raw could rewrite the console line that reports it.
  std::string shown;
  for (unsigned char c : JVMPropertyCensor::hideUrlPasswords(url)) {
    if (c > 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  }
  const std::string lead = "The collector URL " + shown;
  const std::string end = " Varneth Agent cannot start.";
  const std::string notUrl = " is not a valid URL: ";
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(url[i]);
    if (byte > 0x20 && byte < 0x7F) continue;
    char which[96];
    std::snprintf(which, sizeof which, " holds byte 0x%02X at position %zu, outside printable ASCII", byte,
                  i);
    return lead + which + "; write such characters percent-encoded." + end;
  }
  const std::string::size_type scheme = url.find("://");
  const auto [authority, host, hostEnd] = StringUtil::urlAuthority(url);
  // Printable, yet no URL holds these but percent-encoded: a text such as
  // "ht!tp:/\x" is not one, and would be read on as a host and a port. A
  // user name or password may hold them (libcurl sends them as given), and
  // is never quoted.
  const char odd[] = "\"<>\\^`{|}";
  for (auto at = url.find_first_of(odd); at != std::string::npos; at = url.find_first_of(odd, at + 1)) {
    if (at >= authority && at < host) continue;
    return lead + notUrl + "it holds \"" + url[at] + "\" at position " + std::to_string(at) +
           ", which a URL holds only percent-encoded." + end;
  }
  auto lowered = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  if (scheme != std::string::npos) {
    const std::string name = lowered(url.substr(0, scheme));
    if (name != "http" && name != "https")
      return lead + " has the scheme \"" + url.substr(0, scheme) +
             "\"; the agent speaks http and https only." + end;
  } else {
    // "http:/c" is the scheme with a slash left out, not a host named http
    // with an empty port.
    const std::string::size_type colon = url.find(':');
    const std::string name = colon == std::string::npos ? std::string() : lowered(url.substr(0, colon));
    if (name == "http" || name == "https")
      return lead + notUrl + "\"" + url.substr(0, colon + 1) + "\" is not followed by \"//\"." + end;
  }
  std::string::size_type port = std::string::npos;
  if (host < hostEnd && url[host] == '[') {
    const std::string::size_type close = url.find(']', host);
    if (close == std::string::npos || close >= hostEnd || (close + 1 < hostEnd && url[close + 1] != ':')) {
      return lead + notUrl + "its host \"" + url.substr(host, hostEnd - host) +
             "\" is no IPv6 address in brackets." + end;
    }
    if (close + 1 < hostEnd) port = close + 1;
  } else {
    port = url.find(':', host);
    if (port >= hostEnd) port = std::string::npos;
  }
  const std::string::size_type nameEnd = port == std::string::npos ? hostEnd : port;
  if (nameEnd == host) return lead + " names no host." + end;
  if (url[host] != '[') {
    // libcurl takes a host of letters, digits, "-", ".", "_", "~" and
    // percent-encoded bytes, and refuses anything else.
    for (std::string::size_type i = host; i < nameEnd; ++i) {
      const char c = url[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~' || c == '%')
        continue;
      return lead + notUrl + "its host \"" + url.substr(host, nameEnd - host) + "\" holds \"" + c +
             "\", which no host name holds." + end;
    }
  }
  if (port == std::string::npos) return "";
  const std::string digits = url.substr(port + 1, hostEnd - port - 1);
  bool number = !digits.empty() && digits.size() <= 5;
  for (char c : digits) number = number && c >= '0' && c <= '9';
  if (number && std::stoi(digits) >= 1 && std::stoi(digits) <= 65535) return "";
  return lead + " has the port \"" + StringUtil::printable(digits) + "\", not one of 1 to 65535." + end;
}

}  // namespace

std::string AgentConfigurations::collectorUrlProblem() {
  // As given: collectorUrl() drops a trailing "/", which would make
  // "http://" look like "http:/".
  std::vector<std::string> urls;
  const std::string given = value(AgentConfigParams::MAA_COLLECTOR_URL);
  if (!given.empty()) urls.push_back(given);
  for (std::string& entry : StringUtil::split(multiEndPoints(), ",", 0)) urls.push_back(std::move(entry));
  for (const std::string& url : urls) {
    const std::string problem = urlProblem(url);
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string AgentConfigurations::collectorUrlWarning() {
  if (!collectorUrl().empty() || !multiEndPoints().empty()) return "";
  const std::string fallback = AgentConfigParams::DEFAULT_COLLECTOR_URL;
  if (map().count(AgentConfigParams::MAA_COLLECTOR_URL) != 0)
    return "Agent option \"collector.url\" is empty; the agent sends to " + fallback +
           ", as when it is not given.";
  return "No collector URL is given (collector.url); the agent sends to " + fallback + ".";
}

bool AgentConfigurations::maxConfigFileSize(uint64_t& bytes) {
  bytes = ConfigurableObject::DEFAULT_MAX_FILE_SIZE;
  const std::string given = value(AgentConfigParams::MAA_MAX_CONFIG_FILE_SIZE);
  // Blanks around the number and a leading "+" are taken, as every number
  // reader takes them.
  const std::string::size_type first = given.find_first_not_of(" \t");
  if (first == std::string::npos) return given.empty();
  std::string text = given.substr(first, given.find_last_not_of(" \t") + 1 - first);
  if (text[0] == '+') text.erase(0, 1);
  if (text.empty()) return false;
  uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (parsed > (UINT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
  }
  if (parsed == 0) return false;
  bytes = parsed;
  return true;
}

std::string AgentConfigurations::userEnvPath() {
  return value(AgentConfigParams::USER_ENV_PATH);
}

std::string AgentConfigurations::sharedEnvPath() {
  return value(AgentConfigParams::SHARED_ENV_PATH);
}

const std::map<std::string, std::string>& AgentConfigurations::collectorUrlRewrites() {
  static const auto* rewrites = new std::map<std::string, std::string>{
      {std::string(kProductionConsole) + "/gratis/vo-collector",
       std::string(kProductionCollector) + "/gratis"},
      {std::string(kProductionConsole) + "/prod1/vo-collector", std::string(kProductionCollector) + "/prod1"},
      {std::string(kQaConsole) + "/prod1/vo-collector", std::string(kQaCollector) + "/prod1"},
      {std::string(kUatConsole) + "/prod1/vo-collector", std::string(kUatCollector) + "/prod1"},
  };
  return *rewrites;
}

std::string AgentConfigurations::collectorUrl() {
  std::string url = value(AgentConfigParams::MAA_COLLECTOR_URL);
  if (StringUtil::endsWith(url, "/")) url.pop_back();
  const std::string usersUrl = url;
  for (const auto& [oldPrefix, replacement] : collectorUrlRewrites()) {
    if (!StringUtil::startsWith(url, oldPrefix)) continue;
    url = replacement + url.substr(oldPrefix.size());
    ApplicationServices::logger().information("Changing user provided collector url to " + url + " from " +
                                              usersUrl + ".");
    break;
  }
  return url;
}

std::string AgentConfigurations::multiEndPoints() {
  for (const char* key : {AgentConfigParams::MASTER_DAEMON_ENDPOINTS, AgentConfigParams::MAA_DAEMON_ENDPOINTS,
                          AgentConfigParams::MASTER_DAEMON_ENDPOINTS_LEGACY}) {
    std::string endpoints = value(key);
    if (!endpoints.empty()) return endpoints;
  }
  return std::string();
}

std::string AgentConfigurations::logFile() {
  std::string file = value(AgentConfigParams::MAA_LOG_FILE);
  return file.empty() ? value(AgentConfigParams::MAA_LOG_FILE_LEGACY) : file;
}

int64_t AgentConfigurations::shutdownSleep() {
  std::string seconds = value(AgentConfigParams::COM_SHUTDOWN_SLEEP);
  return seconds.empty() ? AgentConfigParams::DEFAULT_COM_SHUTDOWN_SLEEP : LeadingInteger::read64(seconds);
}

bool AgentConfigurations::booleanOrTrue(const std::string& key) {
  std::string flag = value(key);
  return flag.empty() || StringUtil::toBoolean(flag);
}

bool AgentConfigurations::noUserLogging() {
  return booleanOrTrue(AgentConfigParams::MAA_NO_USER_LOGGING);
}

bool AgentConfigurations::forceMonitoring() {
  return booleanOrTrue(AgentConfigParams::MAA_FORCE_MONITORING);
}
