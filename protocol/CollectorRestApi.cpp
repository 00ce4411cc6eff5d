/*
 * Defines the URL paths for the requests sent to the collector, all under "/agent/" and with the
 * leading slash that separates them from the base URL.
 */
#include "protocol/CollectorRestApi.h"

// These strings are built during static initialisation, so a static initialiser in another source
// file must not read them: the order between source files is unspecified.
const std::string CollectorRestApi::PING = "/agent/png";
const std::string CollectorRestApi::REGISTER_AGENT = "/agent/ra";
const std::string CollectorRestApi::UPDATE_AGENT_INFO = "/agent/uai";
const std::string CollectorRestApi::SEEN_CLASS_IN_FILTER = "/agent/scif";
const std::string CollectorRestApi::PERIODIC_POLL = "/agent/poll";
const std::string CollectorRestApi::LOG_FORWARD_MESSAGES = "/agent/flm";
const std::string CollectorRestApi::LOG_AGENT_MESSAGES = "/agent/fam";
const std::string CollectorRestApi::HITV5 = "/agent/hv5";
const std::string CollectorRestApi::STATS_DATA_COLLECTED = "/agent/sdc";
const std::string CollectorRestApi::AGENT_MEMORY_STATS = "/agent/ams";
const std::string CollectorRestApi::CYCLOPS_DATA_COLLECTED = "/agent/cdc";
const std::string CollectorRestApi::LIVE_DBG_APPLIED_ACK = "/agent/ldaa";
const std::string CollectorRestApi::DOTNET_METADATA_FILE = "/agent/dmdf";
const std::string CollectorRestApi::SET_AGENT_DORMANT = "/agent/sad";
