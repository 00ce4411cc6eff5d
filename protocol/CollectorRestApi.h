#pragma once

#include <string>

// The collector paths. A request goes to the collector's base URL followed
// directly by one of these.
struct CollectorRestApi {
  static const std::string PING;
  static const std::string REGISTER_AGENT;
  static const std::string UPDATE_AGENT_INFO;
  static const std::string SEEN_CLASS_IN_FILTER;
  static const std::string PERIODIC_POLL;
  static const std::string LOG_FORWARD_MESSAGES;
  static const std::string LOG_AGENT_MESSAGES;
  static const std::string HITV5;
  static const std::string STATS_DATA_COLLECTED;
  static const std::string AGENT_MEMORY_STATS;
  static const std::string CYCLOPS_DATA_COLLECTED;
  static const std::string LIVE_DBG_APPLIED_ACK;
  static const std::string DOTNET_METADATA_FILE;
  static const std::string SET_AGENT_DORMANT;
};
