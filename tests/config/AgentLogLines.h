#pragma once

#include <string>
#include <vector>

#include "platform/LogCapture.h"

// The agent log's text of a captured record, without the line's leading
// "[time - TID - level] ".
inline std::string agentLogText(const CaptureChannel::Entry& entry) {
  std::string::size_type end = entry.text.find("] ");
  return end == std::string::npos ? entry.text : entry.text.substr(end + 2);
}

inline std::vector<std::string> agentLogTexts(const CaptureChannel& capture) {
  std::vector<std::string> out;
  for (const auto& entry : capture.entries()) out.push_back(agentLogText(entry));
  return out;
}
