/*
 * Checks the two lookup tables of LoggerFrameworks: one from framework names to logger classes,
 * the other from a logger class to a provider name. Both are compared with the static members that
 * hold the same content, and each builder must hand back one and the same object on repeated
 * calls. The middle test goes through AgentSettings instead, parsing a colon-separated setting and
 * checking both the resulting class set and the log lines.
 */
#include "config/java/LoggerFrameworks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/AgentLogLines.h"
#include "config/AgentSettings.h"
#include "platform/IPCFiles.h"
#include "platform/LogCapture.h"
#include "platform/TempFolder.h"

TEST(LoggerFrameworks, TenFrameworksBuiltOnceAndCopiedAtLoad) {
  std::vector<std::string> keys;
  // Keys are collected in the map's own iteration order, so the comparison below checks that order
  // as well as the names.
  for (const auto& entry : LoggerFrameworks::createMap()) keys.push_back(entry.first);
  // Lower case, and the simple SLF4J binding under "sl4j".
  EXPECT_EQ(keys, (std::vector<std::string>{"acl", "akka", "jboss", "jul", "log4j", "log4j2", "logback",
                                            "quorva", "sl4j", "tinylog"}));
  EXPECT_EQ(LoggerFrameworks::frameworks, LoggerFrameworks::createMap());
  // Comparing addresses, not contents, shows that a second call returns the existing map rather
  // than an equal new one.
  EXPECT_EQ(&LoggerFrameworks::createMap(), &LoggerFrameworks::createMap());
}

TEST(LoggerFrameworks, TheSettingsResolveFrameworkNamesThroughTheTable) {
  TempFolder locks;
  IPCFiles::setLocksPath(locks.path());
  struct Case {
    const char* value;
    // Listed in the set's iteration order, not the order of the setting: "log4j::jul" yields the
    // java/util class before the org/apache one.
    std::vector<std::string> classes;
    // Log lines follow the order of the names in the value, and the empty name in "log4j::jul"
    // produces none.
    std::vector<std::string> lines;
  } cases[] = {
      {"Logback:LOG4J2",
       {"ch/qos/logback/classic/Logger", "org/apache/logging/log4j/core/Logger",
        "org/apache/logging/log4j/core/async/AsyncLogger",
        "org/apache/logging/log4j/core/config/LoggerConfig"},
       {"Adding support for logback", "Adding support for log4j2"}},
      {"slf4j:sl4j",
       {"org/slf4j/impl/SimpleLogger"},
       {"Illegal value: slf4j for parameter: kavrin.quenta.support.logger.frameworks",
        "Adding support for sl4j"}},
      {"log4j::jul",
       {"java/util/logging/Logger", "org/apache/log4j/Category"},
       {"Adding support for log4j", "Adding support for jul"}},
      // Every name unknown: the restriction is on with no class at all.
      {"nolog", {}, {"Illegal value: nolog for parameter: kavrin.quenta.support.logger.frameworks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Created anew in each pass, so the exact comparison of log lines sees one case at a time.
    TestApplicationServices app("LoggerFrameworksSettings");
    AgentSettings defaults(nullptr, 0);
    AgentSettings local(&defaults, 4);
    local.parseArgument("kavrin.quenta.support.logger.frameworks", c.value);
    // Holds for "nolog" too: an unknown name still turns the restriction on.
    EXPECT_TRUE(local.supportedLoggerFrameworksEnabled());
    const AgentSettings::TextSet& classes = local.supportedLoggerFrameworks();
    EXPECT_EQ(std::vector<std::string>(classes.begin(), classes.end()), c.classes);
    EXPECT_EQ(agentLogTexts(app.capture()), c.lines);
  }
}

TEST(LoggerFrameworks, ProviderNamesByDispatchClassExactly) {
  const LoggerFrameworks::Names& names = LoggerFrameworks::initProviderNames();
  // Together with the fourteen distinct classes found below, this size proves that the table has
  // no further keys.
  EXPECT_EQ(names.size(), 14u);
  EXPECT_EQ(LoggerFrameworks::providerNames, names);
  EXPECT_EQ(&LoggerFrameworks::initProviderNames(), &names);
  struct Case {
    const char* className;
    const char* provider;  // null: not a key
  } cases[] = {
      {"org/apache/commons/logging/impl/SimpleLog", "Acl-simple-log"},
      {"akka/event/EventStream", "Akka"},
      {"quorva/epi/log/LogCls", "Quorva"},
      {"org/apache/logging/log4j/core/async/AsyncLogger", "Async-log4j2"},
      {"org/jboss/logmanager/Logger", "JBoss"},
      {"java/util/logging/Logger", "Jul"},
      {"ch/qos/logback/classic/Logger", "Log-back"},
      {"org/apache/log4j/Category", "Log4j"},
      {"org/apache/logging/log4j/core/Logger", "Log4j2"},
      {"org/slf4j/impl/SimpleLogger", "Slf4j-simple"},
      {"org/pmw/tinylog/Logger", "Tiny-log"},
      {"Microsoft/Extensions/Logging/Logger", "ILog"},
      {"log4net/Repository/Hierarchy/Logger", "Log4net"},
      {"NLog/LoggerImpl", "NLog"},
      // In the framework table, but no dispatch class.
      {"org/apache/logging/log4j/core/config/LoggerConfig", nullptr},
      // Matching is exact: dotted and differently cased names are unknown.
      {"java.util.logging.Logger", nullptr},
      {"java/util/logging/logger", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    auto found = LoggerFrameworks::providerNames.find(c.className);
    if (c.provider == nullptr) {
      EXPECT_EQ(found, LoggerFrameworks::providerNames.end());
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the iterator; a missing key
      // ends the test here.
      ASSERT_NE(found, LoggerFrameworks::providerNames.end());
      EXPECT_EQ(found->second, c.provider);
    }
  }
}
