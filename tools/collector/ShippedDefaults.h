#pragma once

// What the test collector pushes at registration when nobody told it
// otherwise, as a real collector would: the class filters and the data
// redaction that the agent ships with (made from the same files as the
// agent's "filters.proto.default" and "duzara.proto.default"), and the value
// patterns a collector adds to the redaction (card numbers, e-mail
// addresses). An empty redaction or a bare package list pushed instead would
// replace the agent's defaults for good: locals named password sent in clear,
// and from the next start every JDK class taken for user code.

#include <string>

#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/Zuvivu.pb.h"

namespace TestCollector {

class ShippedDefaults {
 public:
  // The shipped default filters as the text of a "filters.yaml".
  static std::string filtersYaml();
  // A filters message as the text of a "filters.yaml" that the agent reads
  // to the same filter: the include and exclude texts as a user filter,
  // otherwise the four lists as a third-party filter.
  static std::string filtersYaml(const Agent::PFilterSettings& filters);
  // The shipped default redaction with the collector's patterns.
  static Zuvivu::PDuzaraSettings redaction();

  // A redaction message from protobuf text format; throws std::runtime_error
  // naming `origin` and the parser's reason.
  static Zuvivu::PDuzaraSettings redactionFromText(const std::string& text, const std::string& origin);
  // Throws std::runtime_error naming `origin` when `text` is not YAML.
  static void checkYaml(const std::string& text, const std::string& origin);
};

}  // namespace TestCollector
