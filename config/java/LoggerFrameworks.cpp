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
