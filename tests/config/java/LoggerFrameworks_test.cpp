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
  for (const auto& entry : LoggerFrameworks::createMap()) keys.push_back(entry.first);
  // Lower case, and the simple SLF4J binding under "sl4j".
  EXPECT_EQ(keys, (std::vector<std::string>{"acl", "akka", "jboss", "jul", "log4j", "log4j2", "logback",
                                            "quorva", "sl4j", "tinylog"}));
  EXPECT_EQ(LoggerFrameworks::frameworks, LoggerFrameworks::createMap());
  EXPECT_EQ(&LoggerFrameworks::createMap(), &LoggerFrameworks::createMap());
}

TEST(LoggerFrameworks, TheSettingsResolveFrameworkNamesThroughTheTable) {
  TempFolder locks;
  IPCFiles::setLocksPath(locks.path());
  struct Case {
    const char* value;
    std::vector<std::string> classes;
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
    TestApplicationServices app("LoggerFrameworksSettings");
    AgentSettings defaults(nullptr, 0);
    AgentSettings local(&defaults, 4);
    local.parseArgument("kavrin.quenta.support.logger.frameworks", c.value);
    EXPECT_TRUE(local.supportedLoggerFrameworksEnabled());
    const AgentSettings::TextSet& classes = local.supportedLoggerFrameworks();
    EXPECT_EQ(std::vector<std::string>(classes.begin(), classes.end()), c.classes);
    EXPECT_EQ(agentLogTexts(app.capture()), c.lines);
  }
}
