#include "config/java/LoggerFrameworks.h"

const LoggerFrameworks::Table& LoggerFrameworks::createMap() {
  // Never destroyed: the configuration may be parsed again while other
  // static objects are being torn down at exit.
  static const Table* table = new Table{
      {"log4j", {"org/apache/log4j/Category"}},
      {"logback", {"ch/qos/logback/classic/Logger"}},
      {"jul", {"java/util/logging/Logger"}},
      // The simple SLF4J binding's key has four letters.
      {"sl4j", {"org/slf4j/impl/SimpleLogger"}},
      {"acl", {"org/apache/commons/logging/impl/SimpleLog"}},
      {"akka", {"akka/event/EventStream"}},
      {"jboss", {"org/jboss/logmanager/Logger"}},
      {"tinylog", {"org/pmw/tinylog/Logger"}},
      {"quorva", {"quorva/epi/log/LogCls"}},
      {"log4j2",
       {"org/apache/logging/log4j/core/Logger", "org/apache/logging/log4j/core/config/LoggerConfig",
        "org/apache/logging/log4j/core/async/AsyncLogger"}},
  };
  return *table;
}

const LoggerFrameworks::Table LoggerFrameworks::frameworks = LoggerFrameworks::createMap();

const LoggerFrameworks::Names& LoggerFrameworks::initProviderNames() {
  // Never destroyed, for the same reason as the framework table: a logging
  // thread may still look a provider up while static objects are torn down.
  static const Names* names = new Names{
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
  };
  return *names;
}

const LoggerFrameworks::Names LoggerFrameworks::providerNames = LoggerFrameworks::initProviderNames();
