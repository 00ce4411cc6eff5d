#pragma once

// The log-event hooks of the nine logging frameworks, one per dispatch
// method. Each hands XMH.log what its framework's event offers, in the
// order of its LOG_DESC; where the framework has a level filter of its own,
// only events at warning level and above get through:
//  - log4j: priority not below WARN; log4j 2: intLevel not above WARN's;
//    JBoss: intValue not below its WARN's;
//  - Akka: only Logging$Error (level code 1) and Logging$Warning (2);
//  - the others pass what they have and XMH decides.
// A LOG_DESC that returns a String goes with a message local: a non-null
// returned text replaces that argument before the framework uses it.

#include <string>

#include "features/DiriVisitor.h"

#define OSTREL_DIRI_VISITOR(Name)                                                \
  class Name : public DiriVisitor {                                              \
   public:                                                                       \
    static const std::string LOG_DESC;                                           \
    Name(RUD::CodeVisitor& next, int loaderIndex, const std::string& className); \
                                                                                 \
   protected:                                                                    \
    void loadLocals() override;                                                  \
  };

// java/util/logging/Logger.log(LogRecord): the record itself.
OSTREL_DIRI_VISITOR(JulDiriVisitor)
// org/apache/commons/logging/impl/SimpleLog.log(int, Object, Throwable).
OSTREL_DIRI_VISITOR(AclSimpleDiriVisitor)
// org/slf4j/impl/SimpleLogger.log(int, String, Throwable).
OSTREL_DIRI_VISITOR(Slf4jSimpleDiriVisitor)
// org/pmw/tinylog/Logger.output(...), a static method: local 0 is the
// configuration, not this.
OSTREL_DIRI_VISITOR(TinyLogDiriVisitor)
// org/apache/log4j/Category.forcedLog(String, Priority, Object, Throwable).
OSTREL_DIRI_VISITOR(Log4jDiriVisitor)
// org/jboss/logmanager/Logger.logRaw(ExtLogRecord).
OSTREL_DIRI_VISITOR(JBossDiriVisitor)
// ch/qos/logback/classic/Logger.callAppenders(ILoggingEvent).
OSTREL_DIRI_VISITOR(LogbackDiriVisitor)

#undef OSTREL_DIRI_VISITOR

// akka/event/EventStream.publish(Object, ActorRef).
class AkkaDiriVisitor : public DiriVisitor {
 public:
  static const std::string LOG_DESC;
  AkkaDiriVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className);

  // The three steps of loadLocals, each on the stack the one before left.
  void putThrowableOnStack();
  void putMessageOnStack();
  void putLevelOnStack();

 protected:
  void loadLocals() override;
};

// org/apache/logging/log4j/core/Logger and core/async/AsyncLogger,
// "logMessage" (level, message and throwable in locals 2, 4, 5) and "log"
// (1, 5, 6).
class Log4j2AndAsyncLog4j2DiriVisitor : public DiriVisitor {
 public:
  static const std::string LOG_DESC;
  Log4j2AndAsyncLog4j2DiriVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className,
                                  int levelLocal, int log4j2MessageLocal, int throwableLocal);

 protected:
  void loadLocals() override;

 private:
  int levelLocal_;
  int log4j2MessageLocal_;
  int throwableLocal_;
};
