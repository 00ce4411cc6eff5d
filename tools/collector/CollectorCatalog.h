#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace TestCollector {

// The collector paths of the agent's protocol and the message that each one
// carries in its request body.
namespace Catalog {

// Every path the agent sends to, in a fixed order.
const std::vector<std::string>& paths();

bool isProtocolPath(const std::string& path);

// A new, empty message of the request type of `path`; nullptr for paths
// without a protobuf body (ping, seen-class, the multipart .NET upload) and
// for unknown paths.
std::unique_ptr<google::protobuf::Message> newRequestMessage(const std::string& path);

// protobuf's JSON form of a message, with the schema's own field names.
std::string toJson(const google::protobuf::Message& message);

}  // namespace Catalog
}  // namespace TestCollector
