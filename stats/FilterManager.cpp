#include "stats/FilterManager.h"

#include <exception>
#include <filesystem>

#include "config/AgentPaths.h"
#include "config/AgentSettings.h"
#include "config/EnvPaths.h"
#include "config/LayeredSettingsLoad.h"
#include "config/SettingsUpdateHelper.h"
#include "jvm/Class.h"
#include "jvm/JVMDetector.h"
#include "jvm/ThrowReportEpoch.h"
#include "jvm/TimeDebugger.h"
#include "platform/ApplicationServices.h"
#include "platform/FileSystemUtil.h"
#include "platform/IPCLock.h"
#include "platform/JavaUtil.h"
#include "platform/MirvaneLogger.h"
#include "platform/StringUtil.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/Settings.pb.h"
#include "stats/FilterSettings.h"

namespace fs = std::filesystem;

namespace {

// Spelled out rather than std::isxdigit, whose answer follows the process's
// locale, which native code of the application may change; here a byte of
// 128 or more is never a hex digit.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

FilterManager::Environments agentEnvironments() {
  FilterManager::Environments environments;
  environments.user = AgentPaths::userEnv();
  environments.shared = AgentPaths::sharedEnv();
  environments.backend = AgentPaths::backendEnv();
  environments.resourcesDir = AgentPaths::resourcesDir();
  return environments;
}

}  // namespace

FilterManager::FilterManager()
    : FilterManager(agentEnvironments(), JVMDetector::majorVersion(), AgentSettingsServices::platformType()) {
}

FilterManager::FilterManager(const Environments& environments, int javaMajorVersion, int platformType)
    : unbanProxies_(false), environments_(environments), platformType_(platformType) {
  // Without a backend environment (an application built before its
  // configuration, as unit tests of other parts build it) there is no lock,
  // and load() fails.
  if (environments_.backend != nullptr) {
    lock_.reset(new IPCLock(environments_.backend->locks().string(), LOCK_FILE, false));
  }
  fillPredefinedBanLists(javaMajorVersion, platformType);
}

FilterManager::~FilterManager() = default;

void FilterManager::fillPredefinedBanLists(int javaMajorVersion, int platformType) {
  bannedPrefixes_.insert("com/dunmere/lorvik/agent");
  bannedPrefixes_.insert("com/mirvane/sdk");
  if (platformType != 0) {
    bannedPrefixes_.insert({"<Module>", "<PrivateImplementationDetails>",
                            "System/Data/Entity/DynamicProxies/", "AppDynamics/", "appdynamics/",
                            "com/appdynamics/", "NewRelic/Agent/"});
    return;
  }
  bannedPrefixes_.insert({
      "org/mozilla/javascript/gen/",
      "com/sun/proxy/$Proxy",
      "sun/proxy/$Proxy",
      "sun/reflect/Generated",
      "com/sun/proxy/jdk/proxy",
      "jdk/internal/reflect/Generated",
      "java/lang/invoke/MemoryAccessVarHandle",
      "sun/misc/Signal",
      "jdk/internal/misc/Signal",
      "java_io_",
      "java_lang_",
      "java_math_",
      "java_net_",
      "java_nio_",
      "java_security_",
      "java_sql_",
      "java_text_",
      "java_util_",
      "rubyjit$",
      "org/jboss/aop/generatedproxies/AOPProxy$",
      "org/apache/jsp/tag/",
      "com/nr/agent/",
      "com/newrelic/agent/",
      "com/singularity/",
      "org/groovy/debug/hotswap/",
      "com/w7k/ibd/impl/GroovyBrowserQualifierAuctionLogTemplate",
      "java/lang/invoke/LambdaForm$",
      "ASMAccessorImpl_",
      "java/lang/J9VMInternals",
      "org/apache/harmony/kernel/vm/VM",
      "ExposedLeasedReport_",
  });
  if (javaMajorVersion >= 15) bannedPrefixes_.insert("java/lang/reflect/Field");
  bannedPrefixesHex_.insert({"Proxy", "script", "Script", "Template_"});
  bannedInfixes_.insert({"$_run_closure", "$Proxy$_$$_Weld", "_$$_javassist_", "_$$_jvst", "CGLIB$$",
                         "ByGuice$$", "$JaxbAccessor", "$MockitoMock$"});
  bannedInfixesHex_.insert({"$$$view", "$__sisu", "_closure"});
  bannedSimplePrefixesHex_.insert("$Proxy");
}

void FilterManager::setUnbannedSettings(const std::string& unbannedPackages, bool unbanProxies) {
  unbanProxies_ = unbanProxies;
  for (const std::string& item :
       StringUtil::split(unbannedPackages, ",", StringUtil::SKIP_EMPTY | StringUtil::TRIM)) {
    unbannedPrefixes_.insert(item);
  }
  // Which classes are relevant changed: so may every remembered throw report.
  ThrowReportEpoch::advance();
}

// -------------------------------------------------------------- the ban test

namespace {

// The entries of a sorted set that can start `name`: an empty entry starts
// every name, any other one shares the name's first character, and those
// sit together in the set. Every class the JVM loads is asked about some
// forty prefixes; the range is a handful of them.
template <class Visit>
bool anyEntryStarting(const std::string& name, const std::set<std::string>& names, Visit visit) {
  if (names.empty()) return false;
  if (names.begin()->empty() && visit(*names.begin())) return true;
  if (name.empty()) return false;
  for (auto it = names.lower_bound(std::string(1, name[0])); it != names.end() && (*it)[0] == name[0]; ++it) {
    if (visit(*it)) return true;
  }
  return false;
}

}  // namespace

bool FilterManager::startsWithName(const std::string& name, const Names& names) {
  return anyEntryStarting(name, names,
                          [&name](const std::string& entry) { return StringUtil::startsWith(name, entry); });
}

bool FilterManager::startsWithNameOrNameSeq(const std::string& name, const Names& hexFollowed,
                                            const Names& plain) {
  const bool hex = anyEntryStarting(name, hexFollowed, [&name](const std::string& entry) {
    return entry.size() < name.size() && name.compare(0, entry.size(), entry) == 0 &&
           isHexDigit(name[entry.size()]);
  });
  return hex || startsWithName(name, plain);
}

bool FilterManager::startsWithUnbannedName(const std::string& name) const {
  return startsWithName(name, unbannedPrefixes_);
}

bool FilterManager::startsWithBannedName(const std::string& name) const {
  return startsWithNameOrNameSeq(name, bannedPrefixesHex_, bannedPrefixes_);
}

bool FilterManager::containsBannedName(const std::string& name) const {
  for (const std::string& entry : bannedInfixesHex_) {
    if (entry.empty() || entry.size() >= name.size()) continue;
    size_t at = name.find(entry);
    while (at != std::string::npos) {
      const size_t after = at + entry.size();
      if (after >= name.size()) break;
      if (isHexDigit(name[after])) return true;
      at = name.find(entry, at + 1);
    }
  }
  return StringUtil::containsSetItem(name, bannedInfixes_);
}

bool FilterManager::simpleClassNameStartsWithBannedName(const std::string& name) const {
  return startsWithNameOrNameSeq(JavaUtil::toSimpleClassName(name), bannedSimplePrefixesHex_,
                                 bannedSimplePrefixes_);
}

bool FilterManager::isLambdaGeneratedName(const std::string& name) {
  return JavaUtil::isLambdaGeneratedClassName(name);
}

bool FilterManager::isJavaHiddenClassName(const std::string& name) {
  return JavaUtil::isJavaHiddenClass(name);
}

bool FilterManager::isBanned(const std::string& name) const {
  if (startsWithUnbannedName(name) || (unbanProxies_ && StringUtil::contains(name, "$Proxy"))) return false;
  if (startsWithBannedName(name)) return true;
  if (containsBannedName(name)) return true;
  if (simpleClassNameStartsWithBannedName(name)) return true;
  if (isLambdaGeneratedName(name)) return true;
  return isJavaHiddenClassName(name);
}

// ---------------------------------------------------------- the filter tests

bool FilterManager::hasFilters() const {
  return settings_ && settings_->hasFilters();
}

bool FilterManager::testInFilter(const std::string& name) const {
  return settings_ && settings_->testInFilter(name);
}

bool FilterManager::testInFilter(Zor::Class& cls) const {
  return settings_ && settings_->testInFilter(cls.internalName());
}

bool FilterManager::testInFilterInternal(Zor::Class& cls) const {
  return testInFilter(cls);
}

bool FilterManager::testExFilter(const std::string& name) const {
  return settings_ && settings_->testExFilter(name);
}

bool FilterManager::testIsRelevant(const std::string& name) const {
  Zor::TimeDebugger timer("#FilterManager::testIsRelevant");
  timer.addData(name);
  if (!settings_) return false;
  return settings_->testInFilter(name) && !settings_->testExFilter(name) && !isBanned(name);
}

bool FilterManager::testIsRelevant(Zor::Class& cls) const {
  if (!settings_) return false;
  return testIsRelevant(cls.internalName());
}

bool FilterManager::operator()(const std::string& className, bool banned) {
  return banned ? isBanned(className) : testIsRelevant(className);
}

// ----------------------------------------------------------------- loading

void FilterManager::logError(const std::string& text) const {
  try {
    ApplicationServices::logger().error(text);
  } catch (...) {
  }
}

bool FilterManager::load() {
  try {
    return loadSettings();
  } catch (const std::exception& e) {
    logError(std::string("Failed to load filters: ") + e.what());
  } catch (...) {
    logError("Failed to load filters.");
  }
  return false;
}

bool FilterManager::loadSettings() {
  if (environments_.user == nullptr || environments_.backend == nullptr) {
    logError("Failed to load filters: the configuration environments are not set up.");
    return false;
  }
  std::unique_ptr<FilterSettings> merged =
      LayeredSettingsLoad<FilterSettings>(
          "filters settings", [this](const std::string& text) { logError(text); }, lock_.get(),
          LOCK_TIMEOUT_MS)
          .seedFrom<Agent::PFilterSettings>(environments_.resourcesDir, DEFAULT_FILTERS_FILE,
                                            [this](const Agent::PFilterSettings& message) {
                                              return std::make_unique<FilterSettings>(*environments_.backend,
                                                                                      message, platformType_);
                                            })
          .load(*environments_.user, environments_.shared, *environments_.backend);
  if (!merged) return false;

  settings_ = std::move(merged);
  ThrowReportEpoch::advance();
  SettingsUpdateHelper::settingsInitialized(SettingsUpdateHelper::FILTERS);
  return true;
}

void FilterManager::useSettingsForTests(std::unique_ptr<FilterSettings> settings) {
  settings_ = std::move(settings);
  ThrowReportEpoch::advance();
}

bool FilterManager::updateForNextRun(const AppSettings::PFiltersSettings& message) {
  try {
    if (!message.has_filters_as_yaml()) {
      logError("Failed to update filters for next run, proto doesn't contain filters yaml");
      return false;
    }
    if (environments_.backend == nullptr) {
      logError("Failed to update filters for next run: the configuration environments are not set up.");
      return false;
    }
    const std::string path = (environments_.backend->config() / FilterSettings::FILTERS_FILE).string();
    if (!FileSystemUtil::writePrivateFile(path, message.filters_as_yaml())) {
      logError("Failed saving filters to file: " + path);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Failed saving filters: ") + e.what());
  } catch (...) {
    logError("Failed saving filters.");
  }
  return false;
}
