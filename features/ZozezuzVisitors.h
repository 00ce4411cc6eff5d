#pragma once

// The recent-log hooks of the three logging frameworks whose logger methods
// see every call with its level: logback's Logger.filterAndLog_*, log4j's
// Category (debug/error/fatal/info/warn, log) and log4j 2's
// AbstractLogger.logIfEnabled. Each hands CRH.log the receiver, every
// argument and the level's integer; the descriptor version picks the
// CRH.log overload that matches the method's parameters (LOG_DESC).

#include <string>

#include "features/ZozezuzVisitor.h"

// ch/qos/logback/classic/Logger: version 0 filterAndLog_0_Or3Plus, 1
// filterAndLog_1, 2 filterAndLog_2; the Level is local 3.
class LogbackZozezuzVisitor : public ZozezuzVisitor {
 public:
  static constexpr int VERSIONS = 3;
  static const std::string LOG_DESC[VERSIONS];
  LogbackZozezuzVisitor(RUD::CodeVisitor& next, int version, int loaderIndex, const std::string& className);

 protected:
  void loadLocals() override;
};

// org/apache/log4j/Category. Versions 0 and 1: the five methods of a fixed
// priority with (Object) and (Object, Throwable); versions 2 to 4: the
// three "log" methods, whose Priority argument gives the level.
class Log4jZozezuzVisitor : public ZozezuzVisitor {
 public:
  static constexpr int VERSIONS = 5;
  static const std::string LOG_DESC[VERSIONS];
  // 0: the method has a Priority argument; otherwise the fixed priority.
  enum ValueProitory { NONE = 0, DEBUG = 1, ERROR = 2, FATAL = 3, INFO = 4, WARN = 5 };
  // The static field of org/apache/log4j/Priority per priority.
  static const char* const FIELD_NAME[6];
  // The Priority argument's local per version (-1: a fixed priority).
  static const int PRIORITIY_LOCAL_INDEX[VERSIONS];

  Log4jZozezuzVisitor(RUD::CodeVisitor& next, int version, int loaderIndex, const std::string& className,
                      ValueProitory priority);

 protected:
  void loadLocals() override;
  int extraDepth() const override { return priority_ != NONE ? 2 : 1; }

 private:
  ValueProitory priority_;
  int priorityLocal_;
};

// org/apache/logging/log4j/spi/AbstractLogger.logIfEnabled; the Level is
// local 2. Version 0: a Message or Object message with a Throwable; 1: a
// String; 2: a String and Object[]; 3: a String and a Throwable; 4: a
// CharSequence and a Throwable; 5 to 14: a String and 1 to 10 Objects.
class Log4j2ZozezuzVisitor : public ZozezuzVisitor {
 public:
  static constexpr int VERSIONS = 15;
  static const std::string LOG_DESC[VERSIONS];
  Log4j2ZozezuzVisitor(RUD::CodeVisitor& next, int version, int loaderIndex, const std::string& className);

 protected:
  void loadLocals() override;
};
