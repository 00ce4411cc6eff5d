// What the test collector pushes by default: the agent's own shipped filters
// and redaction (compared with the resource files the build makes for the
// agent), the collector's card and e-mail patterns, and filters messages
// written as "filters.yaml" text.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hits/redaction/RedactionRegex.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/Zuvivu.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/ShippedDefaults.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using TestCollector::Collector;
using TestCollector::ShippedDefaults;

// A resource file the build makes for the agent ("<build>/resources/<name>").
template <typename Message>
Message shippedResource(const std::string& name) {
  // Opened in binary mode because the file holds a serialized message, whose bytes must not go
  // through line-ending translation.
  std::ifstream in(std::string(OSTREL_BINARY_DIR) + "/resources/" + name, std::ios::binary);
  Message message;
  // A missing or damaged file throws, which fails the test with the file's name. Returning the
  // empty message would let the comparisons run against nothing.
  if (!in || !message.ParseFromIstream(&in)) throw std::runtime_error("cannot read the agent's " + name);
  return message;
}

// Reads the items in their order. A key that is absent gives a node that iterates as empty, so
// callers can compare a missing list with an empty vector.
std::vector<std::string> sequenceOf(const YAML::Node& node) {
  std::vector<std::string> items;
  for (const YAML::Node& item : node) items.push_back(item.as<std::string>());
  return items;
}

// The UTF-16 code units of an ASCII text.
std::u16string asciiUnits(const std::string& text) {
  // Each char is widened to one unit. That is right for ASCII only: a UTF-8 sequence would become
  // several wrong units instead of one character.
  return std::u16string(text.begin(), text.end());
}

// Returns the first pattern of that name, or null when there is none. The pointer leads into the
// settings passed in, so they must outlive it; the callers keep them in a local or in a reply that
// stays alive.
const Zuvivu::PDuzaraPattern* patternNamed(const Zuvivu::PDuzaraSettings& settings, const std::string& name) {
  for (const Zuvivu::PDuzaraPattern& pattern : settings.patterns()) {
    if (pattern.name() == name) return &pattern;
  }
  return nullptr;
}

TEST(ShippedDefaults, TheDefaultReplyPushesTheAgentsShippedRedactionWithCardAndMailPatterns) {
  const auto shipped = shippedResource<Zuvivu::PDuzaraSettings>("duzara.proto.default");
  // Guards against an empty baseline, with which the equality below would prove nothing about the
  // shipped identifiers.
  ASSERT_GT(shipped.identifiers_size(), 0);
  // Kept in a local because the reference taken from it below points inside the reply.
  const Agent::PAgentRegistered reply = Collector::defaultRegistrationReply();
  ASSERT_TRUE(reply.init_data().has_duzara_settings());
  const Zuvivu::PDuzaraSettings& pushed = reply.init_data().duzara_settings();

  // Everything the agent ships, unchanged, then the collector's two patterns.
  Zuvivu::PDuzaraSettings withoutPatterns = pushed;
  // The patterns are where the two messages are meant to differ, so they are cleared from copies
  // of both. What remains must be equal in every field, including any added to the message later.
  withoutPatterns.clear_patterns();
  Zuvivu::PDuzaraSettings shippedWithoutPatterns = shipped;
  shippedWithoutPatterns.clear_patterns();
  EXPECT_TRUE(MessageDifferencer::Equals(withoutPatterns, shippedWithoutPatterns))
      << pushed.DebugString() << "\nagainst\n"
      << shipped.DebugString();
  EXPECT_EQ(pushed.patterns_size(), shipped.patterns_size() + 2);
  for (const char* name : {"credit-card", "email"}) {
    const Zuvivu::PDuzaraPattern* pattern = patternNamed(pushed, name);
    // Stops the test before the pointer is used if the pattern is missing.
    ASSERT_NE(pattern, nullptr) << name;
    EXPECT_TRUE(pattern->is_active()) << name;
    EXPECT_FALSE(pattern->regex().empty()) << name;
    EXPECT_FALSE(pattern->category().empty()) << name;
  }
  // The reply must carry just what redaction() returns, which lets the pattern test further down
  // check that function directly.
  EXPECT_TRUE(MessageDifferencer::Equals(pushed, ShippedDefaults::redaction()));
}

TEST(ShippedDefaults, TheDefaultReplyPushesTheAgentsShippedFiltersAsAThirdPartyFilter) {
  const auto shipped = shippedResource<Agent::PFilterSettings>("filters.proto.default");
  ASSERT_GT(shipped.blacklist_packages_size(), 0);
  const Agent::PAgentRegistered reply = Collector::defaultRegistrationReply();
  const AppSettings::PFiltersSettings& filters = reply.app_settings().filters_settings();
  EXPECT_EQ(filters.filters_version(), 1);
  // The filters travel as YAML text inside the reply. Parsing it back checks the meaning, so
  // quoting and layout may change without breaking the test.
  const YAML::Node file = YAML::Load(filters.filters_as_yaml());
  // Said outright: a list without a type is read as third-party anyway, but
  // a user filter of these packages would make the JDK the user's code.
  EXPECT_EQ(file["filter-type"].as<std::string>(), "third-party");
  // Compared as sequences, so the order of the packages has to match the resource as well.
  EXPECT_EQ(sequenceOf(file["packages"]), std::vector<std::string>(shipped.blacklist_packages().begin(),
                                                                   shipped.blacklist_packages().end()));
  // These keys must be absent altogether; an empty list under them would count as defined.
  EXPECT_FALSE(file["classes"].IsDefined());
  EXPECT_FALSE(file["except"].IsDefined());
  EXPECT_FALSE(file["strategy"].IsDefined()) << "extend, the default, lets the user's own filters add to it";
}

// Writes each message as YAML and reads it back. The cases show two forms of input: the separate
// lists give a third-party filter, and the include and exclude texts give a user filter. A message
// with nothing set takes the third-party form with no items.
TEST(ShippedDefaults, FiltersMessagesAreWrittenAsTheFilterTheAgentBuildsFromThem) {
  struct Case {
    const char* name;
    std::string message;  // Agent.PFilterSettings in text format
    std::string type;
    std::vector<std::string> packages, classes, exceptPackages, exceptClasses;
  };
  // In the second case "com.acme;;com.acme.Main;" splits into "com.acme", "" and "com.acme.Main",
  // and the same three items are expected under packages and under classes. The package "x" is
  // absent from the result because the texts take precedence. In the quoting case, plain "a: b"
  // would be read as a map, "- c" as a nested list and "#d" as a comment.
  const std::vector<Case> cases = {
      {"the four lists",
       R"(blacklist_packages: "org.lib" blacklist_packages: "net.other"
          blacklist_classes: "org.Tool" included_packages: "org.lib.mine" included_classes: "org.lib.Mine")",
       "third-party",
       {"org.lib", "net.other"},
       {"org.Tool"},
       {"org.lib.mine"},
       {"org.lib.Mine"}},
      // Items are packages and classes at once; an empty item counts, a ";"
      // at the very end adds none; the lists are then not read.
      {"include and exclude texts",
       R"(include_filter: "com.acme;;com.acme.Main;" exclude_filter: "com.acme.gen" blacklist_packages: "x")",
       "user",
       {"com.acme", "", "com.acme.Main"},
       {"com.acme", "", "com.acme.Main"},
       {"com.acme.gen"},
       {"com.acme.gen"}},
      {"an exclude text alone", R"(exclude_filter: "a.b;c")", "user", {}, {}, {"a.b", "c"}, {"a.b", "c"}},
      {"nothing", "", "third-party", {}, {}, {}, {}},
      {"names that need quoting in YAML",
       R"(blacklist_packages: "a: b" blacklist_packages: "- c" blacklist_packages: "#d")",
       "third-party",
       {"a: b", "- c", "#d"},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent::PFilterSettings message;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.message, &message));
    const std::string text = ShippedDefaults::filtersYaml(message);
    // Adds the generated YAML to any failure message below, next to the name of the case.
    SCOPED_TRACE(text);
    const YAML::Node file = YAML::Load(text);
    EXPECT_EQ(file["filter-type"].as<std::string>(), c.type);
    EXPECT_EQ(sequenceOf(file["packages"]), c.packages);
    EXPECT_EQ(sequenceOf(file["classes"]), c.classes);
    const YAML::Node except = file["except"];
    // The check comes first because indexing into an undefined node throws in yaml-cpp. Without
    // it, the cases that exclude nothing would end in an exception instead of a comparison.
    EXPECT_EQ(except.IsDefined() ? sequenceOf(except["packages"]) : std::vector<std::string>(),
              c.exceptPackages);
    EXPECT_EQ(except.IsDefined() ? sequenceOf(except["classes"]) : std::vector<std::string>(),
              c.exceptClasses);
  }
}

// The collector's patterns as the agent runs them, on 8-bit text and on the
// UTF-16 text of the string pool.
TEST(ShippedDefaults, ThePatternsMaskCardNumbersAndMailAddressesAndLeaveOtherNumbersAlone) {
  const Zuvivu::PDuzaraSettings redaction = ShippedDefaults::redaction();
  struct Case {
    const char* pattern;
    std::string text;
    std::string masked;  // "" when nothing matches
  };
  // The mask has a fixed length, so 15 and 16 digits both become eight stars, and spaces or dashes
  // between the groups are covered with them. The run of 20 digits begins with 16 that match when
  // they stand alone, which shows that a match may not be cut out of a longer number.
  const std::vector<Case> cases = {
      {"credit-card", "4111111111111111", "********"},
      {"credit-card", "card 4111 1111 1111 1111 ok", "card ******** ok"},
      {"credit-card", "5500-0000-0000-0004", "********"},
      {"credit-card", "2221 0000 0000 0009", "********"},
      {"credit-card", "6011000990139424", "********"},
      {"credit-card", "amex 3782 822463 10005", "amex ********"},
      {"credit-card", "371449635398431", "********"},
      {"credit-card", "cards 4111111111111111,5105105105105100", "cards ********,********"},
      {"credit-card", "1712345678901", ""},         // a millisecond timestamp
      {"credit-card", "41111111111111112222", ""},  // a longer digit run
      {"credit-card", "order 123456 of 4111", ""},
      {"email", "jane.doe+shop@mail.example.com", "********"},
      {"email", "to: Jane <jane@example.org>.", "to: Jane <********>."},
      {"email", "user@localhost", ""},
      {"email", "a @ b.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + ": " + c.text);
    const Zuvivu::PDuzaraPattern* pattern = patternNamed(redaction, c.pattern);
    ASSERT_NE(pattern, nullptr);
    // The same pattern text is built in both widths, and each case runs through both, so the two
    // forms must agree on what they find and on what they leave.
    const RedactionRegex narrow = RedactionRegex::narrow(pattern->regex());
    const RedactionRegex wide = RedactionRegex::wide(asciiUnits(pattern->regex()));
    EXPECT_EQ(narrow.search(c.text), !c.masked.empty());
    EXPECT_EQ(wide.search(asciiUnits(c.text)), !c.masked.empty());
    // Text without a match has no masked form to compare; the two searches above are its whole
    // check.
    if (c.masked.empty()) continue;
    std::string out;
    // The result goes into the last argument. Every match has to be replaced, as the text with two
    // numbers separated by a comma shows.
    ASSERT_NO_THROW(narrow.replaceAll(c.text, "********", out));
    EXPECT_EQ(out, c.masked);
    std::u16string wideOut;
    ASSERT_NO_THROW(wide.replaceAll(asciiUnits(c.text), u"********", wideOut));
    EXPECT_EQ(wideOut, asciiUnits(c.masked));
  }
}

TEST(ShippedDefaults, ARedactionFileInTextFormatIsReadOrRefusedWithItsReason) {
  const Zuvivu::PDuzaraSettings read = ShippedDefaults::redactionFromText(
      "identifiers { name: \"pin\" }\npatterns { name: \"p\" regex: \"x+\" is_active: true }\n",
      "mine.txtpb");
  // Asserted, because identifiers(0) on an empty list would be an invalid access.
  ASSERT_EQ(read.identifiers_size(), 1);
  EXPECT_EQ(read.identifiers(0).name(), "pin");
  EXPECT_EQ(read.patterns(0).regex(), "x+");
  // Caught by hand, since the text of the error matters here: it has to name the file, the
  // expected message type, the line and the unknown field.
  try {
    ShippedDefaults::redactionFromText("identifiers { nme: \"pin\" }", "mine.txtpb");
    // Reached only if the call above returns without throwing.
    ADD_FAILURE() << "an unknown field was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("mine.txtpb: not a Zuvivu.PDuzaraSettings in text format: line 1:"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("nme"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(ShippedDefaults::checkYaml("filter-type: user\npackages:\n  - com.acme\n", "f.yaml"));
  // The bracket is never closed, so the text is not valid YAML and must be refused with an
  // exception.
  EXPECT_THROW(ShippedDefaults::checkYaml("packages: [com.acme\n", "f.yaml"), std::runtime_error);
}

}  // namespace
