/*
 * Ties each collector path to a factory for the protobuf message its request body carries, and
 * checks or renders such messages. One table drives paths(), isProtocolPath() and
 * newRequestMessage(), so an entry added there reaches all three. A null factory marks a path that
 * is known but has no protobuf body. unknownField() and toJson() work on any message through
 * reflection and do not consult the table.
 */
#include "tools/collector/CollectorCatalog.h"

#include <cstdio>

#include <algorithm>
#include <functional>
#include <map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/CyclopsProto.pb.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/LiveDebugging.pb.h"
#include "protocol/messages/ProcessReport.pb.h"
#include "protocol/messages/Service.pb.h"
#include "protocol/messages/Stats.pb.h"

namespace TestCollector {
namespace Catalog {
namespace {

using Factory = std::function<std::unique_ptr<google::protobuf::Message>()>;

// The lambda captures nothing, and each call allocates a fresh message that the caller owns.
template <typename T>
Factory make() {
  return [] { return std::unique_ptr<google::protobuf::Message>(new T()); };
}

const std::map<std::string, Factory>& factories() {
  // Built once, on the first call. The map sorts its keys, so iteration runs in byte order of the
  // paths ("/agent/ams" first), not in the order written here.
  static const std::map<std::string, Factory> table = {
      {"/agent/png", nullptr},
      {"/agent/ra", make<Agent::PRegisterAgent>()},
      {"/agent/uai", make<Agent::PUpdateAgentGeneralInfo>()},
      {"/agent/scif", nullptr},
      {"/agent/poll", make<Service::PAgentPoll>()},
      {"/agent/flm", make<Agent::PLogMessages>()},
      {"/agent/fam", make<Agent::PAgentLogs>()},
      {"/agent/hv5", make<HitV5::PHitV5>()},
      {"/agent/sdc", make<Stats::PAgentStats>()},
      {"/agent/ams", make<Agent::PMemoryStats>()},
      {"/agent/cdc", make<CyclopsProto::PCyclopsJvmData>()},
      {"/agent/ldaa", make<LiveDebugging::PBreakpointAppliedAck>()},
      // Multipart (file and message); only the .NET agent sends it.
      {"/agent/dmdf", nullptr},
      {"/agent/sad", make<ProcessReport::PDormantJvmDetails>()},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& paths() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> all;
    // Paths with a null factory are listed too.
    for (const auto& entry : factories()) all.push_back(entry.first);
    return all;
  }();
  return list;
}

bool isProtocolPath(const std::string& path) {
  return factories().count(path) != 0;
}

std::unique_ptr<google::protobuf::Message> newRequestMessage(const std::string& path) {
  auto it = factories().find(path);
  // Tells an unknown path from a known one without a protobuf body, yet answers nullptr for both;
  // isProtocolPath() separates the two.
  if (it == factories().end() || !it->second) return nullptr;
  return it->second();
}

std::string unknownField(const google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const google::protobuf::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  // The message's own unknown fields are reported before any in nested messages.
  if (!unknown.empty()) {
    return "unknown field " + std::to_string(unknown.field(0).number()) + " in " +
           message.GetDescriptor()->full_name();
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields() yields only fields that are set, so the recursion follows the data present and
  // ends even for a message type that contains itself.
  reflection->ListFields(message, &fields);
  for (const google::protobuf::FieldDescriptor* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        std::string found = unknownField(reflection->GetRepeatedMessage(message, field, i));
        if (!found.empty()) return found;
      }
    } else {
      std::string found = unknownField(reflection->GetMessage(message, field));
      if (!found.empty()) return found;
    }
  }
  return "";
}

std::string toJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  // By default protobuf would turn a name such as hit_data into hitData.
  options.preserve_proto_field_names = true;
  std::string json;
  // The fallback is itself valid JSON, so a caller can embed the result without checking it.
  if (!google::protobuf::util::MessageToJsonString(message, &json, options).ok()) {
    return "null";
  }
  return json;
}

// A JSON string literal of UTF-8 text: quotes, backslashes and control
// characters escaped, every other byte as it is.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // With a signed char, UTF-8 bytes from 0x80 up would be negative and fall under the control
  // character test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace Catalog
}  // namespace TestCollector
