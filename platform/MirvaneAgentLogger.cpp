/*
 * Turns each message into a finished line, stamped with the time and the calling thread, and hands
 * it to the channel of the Poco logger. The four level methods differ only in tag and priority and
 * meet in write; errors may go on to the user log as well.
 */
#include "platform/MirvaneAgentLogger.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "platform/ThreadImpl.h"
#include "platform/TimerUtil.h"
#include "platform/UserLogger.h"

std::string MirvaneAgentLogger::format(const std::string& tag, const std::string& text) {
  return format(ZizoDude::TimerUtil::readableTimeUTC(), ZizoDude::ThreadImpl::getCurrentThreadIntId(), tag,
                text);
}

std::string MirvaneAgentLogger::format(const std::string& timeStamp, int threadId, const std::string& tag,
                                       const std::string& text) {
  std::string id = std::to_string(threadId);
  // Thread 42 becomes "42" and four spaces; an id of more than 6 digits is kept whole.
  if (id.size() < 6) id.append(6 - id.size(), ' ');
  std::string line;
  // The fixed pieces take 13 characters, so 16 spares a second allocation.
  line.reserve(timeStamp.size() + id.size() + tag.size() + text.size() + 16);
  line.append("[").append(timeStamp).append(" - TID-").append(id).append(" - ");
  line.append(tag).append("] ").append(text);
  return line;
}

void MirvaneAgentLogger::write(const char* tag, int priority, const std::string& text) {
  // The line is built before the level test, as every caller pays the same.
  std::string line = format(tag, text);
  Poco::Logger& logger = pocoLogger();
  // Poco numbers grow as severity falls: at level 6 (information) a debug line, 7, is dropped.
  if (logger.getLevel() < priority) return;
  Poco::Channel::Ptr channel = logger.getChannel();
  if (!channel) return;
  channel->log(Poco::Message(logger.name(), line, static_cast<Poco::Message::Priority>(priority)));
}

void MirvaneAgentLogger::internalDebug(const std::string& text) {
  write("DEBUG", Poco::Message::PRIO_DEBUG, text);
}

void MirvaneAgentLogger::internalInformation(const std::string& text) {
  write(" INFO", Poco::Message::PRIO_INFORMATION, text);
}

void MirvaneAgentLogger::internalWarning(const std::string& text) {
  write(" WARN", Poco::Message::PRIO_WARNING, text);
}

void MirvaneAgentLogger::internalError(const std::string& text) {
  write("ERROR", Poco::Message::PRIO_ERROR, text);
  // Independent of write's outcome: the user line is attempted even when the level or a lacking
  // channel stopped the agent line.
  if (errorsToUserLog_.load(std::memory_order_relaxed)) UserLogger::warn(text);
}

void MirvaneAgentLogger::internalMultipleLog(const std::vector<std::pair<std::string, int>>&) {}
