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

// "" when every field of `message`, nested ones included, is in its schema;
// otherwise names the first one that is not and the message type holding it
// ("unknown field 2047 in HitV5.PHitV5"). protobuf parses such fields without
// complaint, and arbitrary bytes often parse that way, but the agent builds its
// messages from the same schemas as this collector: an unknown field means the
// body is not the message it claims to be.
std::string unknownField(const google::protobuf::Message& message);

// A JSON string literal of UTF-8 text: quotes, backslashes and control
// characters escaped, every other byte as it is.
std::string jsonString(const std::string& text);

// protobuf's JSON form of a message, with the schema's own field names.
std::string toJson(const google::protobuf::Message& message);

}  // namespace Catalog
}  // namespace TestCollector
