// The agent log lines a test's code wrote, as "E: text", "W: text" or
// "I: text" (error, warning, information), without their heads.
#pragma once

#include <string>
#include <vector>

#include "platform/LogCapture.h"

inline std::vector<std::string> statsLogLines(TestApplicationServices& app) {
  std::vector<std::string> out;
  for (const CaptureChannel::Entry& entry : app.capture().entries()) {
    const std::string::size_type end = entry.text.find("] ");
    const std::string text = end == std::string::npos ? entry.text : entry.text.substr(end + 2);
    const char* level = entry.priority <= Poco::Message::PRIO_ERROR     ? "E: "
                        : entry.priority == Poco::Message::PRIO_WARNING ? "W: "
                                                                        : "I: ";
    out.push_back(level + text);
  }
  return out;
}
