// One layer of data-redaction settings: the "data-redaction.yaml" reader and
// writer, the name forms and predicates, patterns, the collector's layer and
// the merge of layers.
#include "hits/redaction/CensorSettings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/AgentLogLines.h"
#include "config/EnvPaths.h"
#include "platform/LogCapture.h"
#include "platform/TempFolder.h"
#include "protocol/messages/Zuvivu.pb.h"

namespace fs = std::filesystem;

namespace {

// Each test gets two agent environments inside one temporary folder: env_ for the layer under test
// and lower_ for a layer to merge beneath it. A test writes YAML into the first, loads it through
// CensorSettings, then compares the resulting sets and the exact log text. Captured lines add up
// over a test, so errors() and warnings() return what was logged by every step so far, not just by
// the last call.
class CensorSettingsTest : public ::testing::Test {
 protected:
  CensorSettingsTest()
      : env_("user", folder_.file("env"), false), lower_("shared", folder_.file("lower"), false) {
    // write() opens a file under config(), and an ofstream creates no missing folder, so that
    // folder has to exist by the end of this constructor.
    env_.setup();
    lower_.setup();
  }

  std::string path() const { return (env_.config() / "data-redaction.yaml").string(); }
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // following load(). Opening truncates, so a second write() replaces the first. A failed write is
  // not reported here; it would show up as a missing or old file.
  void write(const std::string& content) { std::ofstream(path(), std::ios::binary) << content; }
  // Entries keep the order of the capture, so a test can compare the whole vector at once or take
  // back() for the latest line.
  std::vector<std::string> lines(int priority) const {
    std::vector<std::string> out;
    for (const auto& entry : app_.capture().entries())
      if (entry.priority == priority) out.push_back(agentLogText(entry));
    return out;
  }
  std::vector<std::string> errors() const { return lines(Poco::Message::PRIO_ERROR); }
  std::vector<std::string> warnings() const { return lines(Poco::Message::PRIO_WARNING); }
  std::string prefix() const { return "Data-Redaction configuration (" + path() + "): "; }
  // Joins name and expression so that one comparison covers the order of the patterns and any
  // duplicates. Category and problem are left out, and tests that care about them read those
  // fields directly.
  static std::vector<std::string> names(const std::vector<PatternInfo>& patterns) {
    std::vector<std::string> out;
    for (const PatternInfo& p : patterns) out.push_back(p.name + "=" + p.regexText);
    return out;
  }

  // Has to stay above env_ and lower_: members are built in declaration order and both
  // initialisers call folder_.file(). Destruction runs in reverse, so the folder also outlives
  // them.
  TempFolder folder_;
  // Mutable lets lines(), which is const, reach the capture through a non-const object.
  mutable TestApplicationServices app_{"CensorSettingsTest"};
  EnvPaths env_;
  EnvPaths lower_;
};

using Names = std::set<std::string>;

}  // namespace

TEST_F(CensorSettingsTest, AMissingFileIsEmptyExtendSettings) {
  CensorSettings settings(env_);
  EXPECT_FALSE(settings.hasConfig());
  // Having no file counts as a successful load: the result is true, no error is logged and the
  // sets are empty. The extend strategy checked next means that lower layers may still be merged
  // in.
  ASSERT_TRUE(settings.load());
  EXPECT_TRUE(settings.extendStrategy());
  EXPECT_TRUE(settings.identifiers().empty());
  EXPECT_TRUE(settings.patterns().empty());
  EXPECT_EQ(settings.maxMapKeyLength(), 0u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(CensorSettingsTest, IdentifiersAndMapKeysIgnoreAsciiCase) {
  write("code-identifiers:\n  - Password\n  - pwd\n");
  CensorSettings settings(env_);
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.identifiers(), (Names{"password", "pwd"}));
  EXPECT_EQ(settings.mapKeys(), settings.identifiers());
  // The length of the longest map key: "password" has 8 characters and "pwd" has 3.
  EXPECT_EQ(settings.maxMapKeyLength(), 8u);
  for (const char* name : {"password", "PASSWORD", "passWord", "PWD"}) {
    EXPECT_TRUE(settings.shouldCensorIdentifier(name)) << name;
    EXPECT_TRUE(settings.shouldCensorMapKey(name)) << name;
  }
  // The folded name has to equal an entry as a whole, so neither a longer name ("passwordX") nor a
  // shorter one ("pass") counts as a match.
  for (const char* name : {"passwordX", "pass", "user"}) {
    EXPECT_FALSE(settings.shouldCensorIdentifier(name)) << name;
    EXPECT_FALSE(settings.shouldCensorMapKey(name)) << name;
  }
  // Only ASCII letters fold: a byte above 127 stays what it is.
  EXPECT_EQ(CensorSettings::canonicalize("A\xC3\x89z"), "a\xC3\x89z");
}

TEST_F(CensorSettingsTest, PrefixesSuffixesAndTheEmptyEntry) {
  write("code-identifiers-prefix:\n  - Secret\ncode-identifiers-suffix:\n  - _KEY\n");
  CensorSettings settings(env_);
  ASSERT_TRUE(settings.load());
  EXPECT_TRUE(settings.shouldCensorIdentifier("secretValue"));
  // The entry "_KEY" is stored as "_key" and the name folds to "api_key", which ends with it. In
  // the next check "mysecret" only ends with "secret", and a prefix entry does not look there.
  EXPECT_TRUE(settings.shouldCensorIdentifier("API_key"));
  EXPECT_FALSE(settings.shouldCensorIdentifier("mysecret"));
  // Prefixes and suffixes are not map keys.
  EXPECT_FALSE(settings.shouldCensorMapKey("secretValue"));
  EXPECT_TRUE(settings.shouldCensorPrefixIdentifier("secretx"));
  EXPECT_FALSE(settings.shouldCensorPrefixIdentifier("Secretx"));  // as passed, not folded

  for (const char* section : {"code-identifiers-prefix", "code-identifiers-suffix"}) {
    // Every text begins and ends with the empty text, so an empty entry is kept and censors every
    // identifier, even the empty one. An empty package entry is treated differently:
    // ClassesAndPackages expects it to be dropped.
    write(std::string(section) + ":\n  - \"\"\n");
    CensorSettings everything(env_);
    ASSERT_TRUE(everything.load()) << section;
    EXPECT_TRUE(everything.shouldCensorIdentifier("anything")) << section;
    EXPECT_TRUE(everything.shouldCensorIdentifier("")) << section;
  }
}

TEST_F(CensorSettingsTest, ClassesAndPackages) {
  write("classes:\n  - com.acme.Vault\npackages:\n  - com.acme\n  - org.lib.\n  - NET/Shop\n  - \"\"\n");
  CensorSettings settings(env_);
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.classes(), (Names{"com/acme/vault"}));
  EXPECT_EQ(settings.simpleClassNames(), (Names{"vault"}));
  // Dots become slashes, letters are folded and each package ends in exactly one slash: "org.lib"
  // and "org.lib." would both give "org/lib/". The empty entry leaves nothing behind.
  EXPECT_EQ(settings.packages(), (Names{"com/acme/", "net/shop/", "org/lib/"}));
  struct Row {
    const char* name;
    uint16_t code;
  };
  // Code 1 is a class match, 2 a package match and 0 neither. "com/acme/Vault" fits both and gives
  // 1, so the class is decided first. "org/other/vault" matches by its simple name alone.
  // "com/acmeco/Y" gives 0 because the stored package "com/acme/" includes the slash, and
  // "org/Vaults" because the simple name must match whole.
  for (const Row& row : std::vector<Row>{{"com/acme/Vault", 1},
                                         {"org/other/vault", 1},
                                         {"com/acme/x/Y", 2},
                                         {"com/acmeco/Y", 0},
                                         {"net/shop/Cart", 2},
                                         {"org/lib/a/B", 2},
                                         {"org/Vaults", 0}}) {
    EXPECT_EQ(settings.shouldCensorClass(row.name), row.code) << row.name;
  }
}

TEST_F(CensorSettingsTest, Strategy) {
  struct Row {
    const char* text;
    bool loads;
    bool extend;
  };
  // An empty value falls back to extend, but the words themselves are case-sensitive: "Extend" is
  // refused and fails the load.
  for (const Row& row : std::vector<Row>{{"strategy: extend\n", true, true},
                                         {"strategy: override\n", true, false},
                                         {"strategy:\n", true, true},
                                         {"strategy: Extend\n", false, true}}) {
    write(row.text);
    CensorSettings settings(env_);
    EXPECT_EQ(settings.load(), row.loads) << row.text;
    // After a failed load the strategy is not checked, so the extend value of the last row has no
    // effect.
    if (row.loads) {
      EXPECT_EQ(settings.extendStrategy(), row.extend) << row.text;
    }
  }
  // The log is read once after all rows, so a single line here also proves that the three accepted
  // texts logged no error.
  EXPECT_EQ(errors(), std::vector<std::string>{prefix() + "malformed strategy: unknown value: Extend"});
}

TEST_F(CensorSettingsTest, MalformedSections) {
  struct Row {
    const char* text;
    bool loads;
    std::vector<std::string> errors;
  };
  const std::string p = prefix();
  // A section of the wrong shape fails the load, while a list with some unusable entries still
  // loads and logs one line for the section: the three bad values in [a, [b], {c: d}, ~, e] give
  // one error, not three. Patterns are stricter: a plain text item is skipped, but a mapping
  // without its category fails the load.
  const std::vector<Row> rows = {
      {"packages: com.acme\ncode-identifiers: [x]\n", false, {p + "malformed section: packages"}},
      {"classes: {a: b}\n", false, {p + "malformed section: classes"}},
      {"code-identifiers: [a, [b], {c: d}, ~, e]\n",
       true,
       {p + "skipped malformed values while reading section: code-identifiers"}},
      {"code-identifiers:\n", true, {}},
      {"patterns: text\n", false, {p + "malformed section: patterns"}},
      {"patterns:\n  - plain\n  - {name: n, category: c, regex: x}\nstrategy: override\n",
       true,
       {p + "skipped malformed values while reading section: patterns"}},
      {"patterns:\n  - {name: n, regex: x}\n  - {name: m, category: c, regex: y}\n",
       false,
       {p + "malformed items under section: patterns"}},
      // A mapping where a text is read: the library's conversion error is a
      // malformed file, not an escaping exception.
      {"patterns:\n  - {name: {a: b}, category: c, regex: x}\n", false, {p + "malformed section: patterns"}},
      {"strategy: [extend]\n", false, {p + "malformed section: strategy"}},
      // Not YAML at all.
      {"packages: [unclosed\n",
       false,
       {"Failed to load configuration file: " + path() +
        " (line 2, column 1: end of sequence flow not found)"}},
  };
  for (const Row& row : rows) {
    // A fresh capture for each row keeps the lines of earlier rows out of the comparison. The
    // errors() helper reads the fixture's own capture, so the loop below collects from this one
    // instead.
    TestApplicationServices app("CensorSettingsTest.malformed");
    write(row.text);
    CensorSettings settings(env_);
    EXPECT_EQ(settings.load(), row.loads) << row.text;
    std::vector<std::string> seen;
    for (const auto& entry : app.capture().entries())
      if (entry.priority == Poco::Message::PRIO_ERROR) seen.push_back(agentLogText(entry));
    EXPECT_EQ(seen, row.errors) << row.text;
  }
  // Entries read before a failing section stay; the strategy after a skipped
  // pattern item is still read.
  write("code-identifiers: [kept]\npatterns: text\n");
  CensorSettings partial(env_);
  EXPECT_FALSE(partial.load());
  EXPECT_EQ(partial.identifiers(), (Names{"kept"}));
  write("patterns:\n  - plain\nstrategy: override\n");
  CensorSettings skipped(env_);
  EXPECT_TRUE(skipped.load());
  EXPECT_FALSE(skipped.extendStrategy());
}

// A pattern that cannot work is kept with its problem, which makes the
// censor fail closed, and is told: from a file on the user log (the
// console, even for a silent agent) and the agent log, from the collector
// on the agent log here (the redaction manager tells the user once).
TEST_F(CensorSettingsTest, PatternsThatCannotWorkAreKeptWithTheirProblemAndTold) {
  write(
      "patterns:\n"
      "  - {name: stars, category: c, regex: \"[0-9-]*\"}\n"
      "  - {name: open, category: c, regex: \"(\"}\n"
      "  - {name: behind, category: c, regex: \"(?<=a+)b\"}\n"
      "  - {name: empty, category: c, regex: \"\"}\n"
      "  - {name: card, category: pci, regex: \"[0-9]{4}\"}\n");
  CensorSettings settings(env_);
  testing::internal::CaptureStdout();
  // Four of the five patterns cannot work, yet the load succeeds: a bad expression is reported
  // through its problem text and a warning, not through the return value.
  ASSERT_TRUE(settings.load());
  const std::string userLines = testing::internal::GetCapturedStdout();
  struct Expected {
    const char* name;
    const char* regex;
    const char* problem;
  };
  // The offsets point into the expression: 1 is the end of the one-character "(", and 0 is where
  // the lookbehind group starts. "[0-9-]*" compiles, but its star allows zero characters. The last
  // row has an empty problem, which marks a pattern that works.
  const Expected expected[] = {
      {"stars", "[0-9-]*", "it matches the empty text"},
      {"open", "(", "it does not compile: missing closing parenthesis at offset 1"},
      {"behind", "(?<=a+)b", "it does not compile: lookbehind assertion is not fixed length at offset 0"},
      {"empty", "", "it is empty, and so matches the empty text"},
      {"card", "[0-9]{4}", ""},
  };
  ASSERT_EQ(settings.patterns().size(), 5u);
  std::vector<std::string> told;
  for (size_t i = 0; i < 5; ++i) {
    const PatternInfo& pattern = settings.patterns()[i];
    EXPECT_EQ(pattern.name, expected[i].name);
    EXPECT_EQ(pattern.regexText, expected[i].regex);
    EXPECT_EQ(pattern.problem, expected[i].problem) << pattern.name;
    if (*expected[i].problem == '\0') continue;
    const std::string line =
        "Data redaction pattern \"" + std::string(expected[i].name) + "\" (regex " + expected[i].regex +
        ") in " + path() + " cannot work: " + expected[i].problem +
        ". Every text the redaction patterns check (strings, log messages, JVM facts) is "
        "sent as ******** until it is fixed.";
    told.push_back(line);
    // The console line is matched from the end of the agent's name up to the newline, which leaves
    // whatever is printed before that open.
    EXPECT_NE(userLines.find("Varneth Agent] " + line + "\n"), std::string::npos) << userLines;
  }
  // Comparing the whole list shows one warning for each broken pattern, in file order, and none
  // for "card".
  EXPECT_EQ(warnings(), told);
  EXPECT_EQ(settings.patterns()[4].category, "pci");

  // The collector's layer: the agent log only, as it is built again at
  // every change the collector pushes.
  Zuvivu::PDuzaraSettings message;
  auto* broken = message.add_patterns();
  // ESC followed by "[2J" clears the screen on common terminals, so written raw it would act on
  // the console of whoever displays the log.
  broken->set_name("digits\x1B[2J");
  broken->set_regex("\\d*");
  broken->set_is_active(true);
  testing::internal::CaptureStdout();
  // This constructor takes its entries straight from the message, so no load() follows and the
  // warning is logged during construction.
  CensorSettings collector(env_, message);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(collector.patterns().size(), 1u);
  EXPECT_EQ(collector.patterns()[0].problem, "it matches the empty text");
  // A control character of the name is not written raw.
  EXPECT_EQ(
      warnings().back(),
      "Data redaction pattern \"digits\\x1B[2J\" (regex \\d*) of the collector cannot work: it matches the "
      "empty text. Every text the redaction patterns check (strings, log messages, JVM facts) is sent as "
      "******** until it is fixed.");
}

TEST_F(CensorSettingsTest, APatternThatIsNotUtf8CannotWork) {
  CensorSettings settings(env_);
  // The byte 0xFF cannot occur in UTF-8. The log line shows it as the four characters \xFF, so the
  // log itself stays readable text.
  settings.addPattern("bad", "c", "x\xFFy");
  ASSERT_EQ(settings.patterns().size(), 1u);
  EXPECT_EQ(settings.patterns()[0].problem, "it is not valid UTF-8");
  const std::vector<std::string> seen = warnings();
  ASSERT_EQ(seen.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a "begins
  // with" check. The rest of the sentence is not compared.
  EXPECT_EQ(
      seen[0].rfind("Data redaction pattern \"bad\" (regex x\\xFFy) of the collector cannot work: it is not "
                    "valid UTF-8.",
                    0),
      0u)
      << seen[0];
}

TEST_F(CensorSettingsTest, TheCollectorsLayer) {
  Zuvivu::PDuzaraSettings message;
  message.add_identifiers()->set_name("Token");
  message.add_identifiers_prefix()->set_name("Pre");
  message.add_identifiers_suffix()->set_name("Suf");
  message.add_classes()->set_name("com.acme.Vault");
  message.add_packages()->set_name("org.lib");
  auto* active = message.add_patterns();
  active->set_name("digits");
  active->set_category("pii");
  active->set_regex("[0-9]+");
  active->set_is_active(true);
  // An inactive pattern is left out of patterns() altogether, so the list checked below holds only
  // "digits".
  auto* inactive = message.add_patterns();
  inactive->set_name("letters");
  inactive->set_regex("[a-z]+");
  inactive->set_is_active(false);
  CensorSettings settings(env_, message);
  EXPECT_EQ(settings.identifiers(), (Names{"token"}));
  EXPECT_EQ(settings.mapKeys(), (Names{"token"}));
  EXPECT_EQ(settings.maxMapKeyLength(), 5u);
  EXPECT_EQ(settings.identifierPrefixes(), (Names{"pre"}));
  EXPECT_EQ(settings.identifierSuffixes(), (Names{"suf"}));
  EXPECT_EQ(settings.classes(), (Names{"com/acme/vault"}));
  EXPECT_EQ(settings.packages(), (Names{"org/lib/"}));
  EXPECT_EQ(names(settings.patterns()), (std::vector<std::string>{"digits=[0-9]+"}));
  EXPECT_TRUE(settings.extendStrategy());
  // The path of the settings file is known even though these settings came from a message and no
  // file was written.
  EXPECT_EQ(settings.configFile(), path());
}

TEST_F(CensorSettingsTest, MergingLayers) {
  Zuvivu::PDuzaraSettings message;
  message.add_identifiers()->set_name("longidentifier");
  message.add_classes()->set_name("a.B");
  auto* pattern = message.add_patterns();
  pattern->set_name("digits");
  pattern->set_regex("[0-9]+");
  pattern->set_is_active(true);
  CensorSettings lower(lower_, message);

  write("code-identifiers: [pwd]\npatterns:\n  - {name: digits, category: c, regex: \"[0-9]+\"}\n");
  CensorSettings extend(env_);
  ASSERT_TRUE(extend.load());
  // The receiver is the higher layer and the argument the lower one. Sets are united, the longest
  // map key becomes 14 ("longidentifier" against "pwd"), and the lower patterns are appended.
  EXPECT_TRUE(extend.merge(lower));
  EXPECT_EQ(extend.identifiers(), (Names{"longidentifier", "pwd"}));
  EXPECT_EQ(extend.mapKeys(), (Names{"longidentifier", "pwd"}));
  EXPECT_EQ(extend.maxMapKeyLength(), 14u);
  EXPECT_EQ(extend.simpleClassNames(), (Names{"b"}));
  // No duplicate detection: the same pattern from two layers, twice.
  EXPECT_EQ(names(extend.patterns()), (std::vector<std::string>{"digits=[0-9]+", "digits=[0-9]+"}));

  // An "override" layer keeps every lower one out.
  write("strategy: override\n");
  CensorSettings top(env_);
  ASSERT_TRUE(top.load());
  EXPECT_FALSE(top.extendStrategy());
  // The result is true although nothing was taken over, so it does not tell whether entries were
  // added.
  EXPECT_TRUE(top.merge(lower));
  EXPECT_TRUE(top.identifiers().empty());
  EXPECT_TRUE(top.patterns().empty());

  // A lower "override" stops the layers below it.
  CensorSettings middle(env_);
  write("code-identifiers: [a]\n");
  ASSERT_TRUE(middle.load());
  // The file is read by load() and not by the constructor, so it can be written after the object
  // exists.
  CensorSettings overrideBelow(lower_);
  std::ofstream((lower_.config() / "data-redaction.yaml").string()) << "strategy: override\n";
  ASSERT_TRUE(overrideBelow.load());
  // Merging takes over the lower layer's override strategy, which is why the next merge adds
  // nothing and "longidentifier" stays out. Layers therefore have to be merged from the highest
  // down; in another order the override would not cut off the right ones.
  middle.merge(overrideBelow);
  EXPECT_FALSE(middle.extendStrategy());
  middle.merge(lower);
  EXPECT_EQ(middle.identifiers(), (Names{"a"}));
}

// A floor layer comes in whatever the strategy says, and keeps it; a
// pattern the settings have already (same name and expression) is not
// applied twice.
TEST_F(CensorSettingsTest, IncludingAFloor) {
  Zuvivu::PDuzaraSettings message;
  message.add_identifiers()->set_name("longidentifier");
  message.add_packages()->set_name("org.vault");
  for (const char* regex : {"[0-9]+", "[a-z]+@[a-z]+"}) {
    auto* pattern = message.add_patterns();
    // The second character tells the two expressions apart: '0' in "[0-9]+" and 'a' in the mail
    // one.
    pattern->set_name(regex[1] == '0' ? "digits" : "mail");
    pattern->set_regex(regex);
    pattern->set_is_active(true);
  }
  const CensorSettings floor(lower_, message);

  write(
      "code-identifiers: [pwd]\npatterns:\n  - {name: digits, category: c, regex: \"[0-9]+\"}\n"
      "strategy: override\n");
  CensorSettings top(env_);
  ASSERT_TRUE(top.load());
  // Unlike merge(), this adds entries to an override layer. The floor's "digits" has no category
  // while the one in the file has "c", and it is still treated as the same pattern, so category
  // plays no part in the comparison.
  top.include(floor);
  EXPECT_FALSE(top.extendStrategy());
  EXPECT_EQ(top.identifiers(), (Names{"longidentifier", "pwd"}));
  EXPECT_EQ(top.mapKeys(), (Names{"longidentifier", "pwd"}));
  EXPECT_EQ(top.maxMapKeyLength(), 14u);
  EXPECT_EQ(top.shouldCensorClass("org/vault/Key"), CensorSettings::PACKAGE_CENSORED);
  EXPECT_EQ(names(top.patterns()), (std::vector<std::string>{"digits=[0-9]+", "mail=[a-z]+@[a-z]+"}));
}

TEST_F(CensorSettingsTest, SaveAndLoadGiveBackHostileValues) {
  Zuvivu::PDuzaraSettings message;
  // Each name means something to YAML when written plain: an indicator character, a comment, a
  // null or boolean word, or outer spaces that would be trimmed. A "~" read back as null would
  // even be dropped from the list as a malformed value. All of them have to return as the same
  // text.
  for (const char* name : {"[bracket",   "{brace",
                           "*star",      "key: value",
                           "a #comment", "multi\nline",
                           "- dash",     "'quote",
                           "\"double",   "null",
                           "~",          "true",
                           "",           " lead",
                           "trail ",     "%pct",
                           "@at",        "&anchor",
                           "!tag",       "|pipe",
                           ">fold",      "\xC3\xA9t\xC3\xA9"}) {
    message.add_identifiers()->set_name(name);
  }
  message.add_packages()->set_name("com.acme.vault");
  message.add_classes()->set_name("com.acme.Vault");
  struct Pattern {
    const char* name;
    const char* regex;
  };
  // The expressions mix quotes, braces and backslashes with real control characters. The "newline"
  // row holds both a backslash followed by n and an actual line break, and the two must stay
  // distinct after reading back.
  const std::vector<Pattern> patterns = {
      {"[name", "[0-9]{16}"}, {"{x", "{x|y{2,}"},        {"*p", "*?x"},          {"colon", "key: [a-z]+"},
      {"hash", "a #b"},       {"newline", "a\\nb|\nc"},  {"quote's", "'[^']+'"}, {"dq", "\"[^\"]+\""},
      {"tab", "\t\\d+"},      {"backslash", "\\\\x\\d"}, {"null", "null"},       {"amp", "&\\w+;"},
  };
  for (const Pattern& p : patterns) {
    auto* entry = message.add_patterns();
    entry->set_name(p.name);
    entry->set_category(std::string("cat: ") + p.name);
    entry->set_regex(p.regex);
    entry->set_is_active(true);
  }
  CensorSettings written(env_, message);
  // "*?x" does not compile: kept, with its problem, so that it fails closed.
  ASSERT_EQ(written.patterns().size(), patterns.size());
  // Index 2 is the "*p" row, so this check depends on the order of the table above.
  EXPECT_EQ(written.patterns()[2].problem,
            "it does not compile: quantifier does not follow a repeatable item at offset 0");
  ASSERT_TRUE(written.save());
  EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION).back(), "Saved data-redaction to file: " + path());

  CensorSettings read(env_);
  ASSERT_TRUE(read.load()) << written.toYaml();
  EXPECT_EQ(read.identifiers(), written.identifiers());
  EXPECT_EQ(read.mapKeys(), written.mapKeys());
  EXPECT_EQ(read.classes(), written.classes());
  EXPECT_EQ(read.simpleClassNames(), written.simpleClassNames());
  // Compared with a literal, since the file holds the package without its final slash and load()
  // has to put it back. Without it "com/acme/vaults" would match too.
  EXPECT_EQ(read.packages(), (Names{"com/acme/vault/"}));
  EXPECT_EQ(read.extendStrategy(), written.extendStrategy());
  ASSERT_EQ(read.patterns().size(), written.patterns().size());
  for (size_t i = 0; i < read.patterns().size(); ++i) {
    EXPECT_EQ(read.patterns()[i].name, written.patterns()[i].name);
    EXPECT_EQ(read.patterns()[i].category, written.patterns()[i].category);
    EXPECT_EQ(read.patterns()[i].regexText, written.patterns()[i].regexText);
  }
  // The file layout: sections in their order, packages without the final "/".
  const std::string yaml = written.toYaml();
  EXPECT_EQ(
      yaml.rfind("packages:\n  - com/acme/vault\n\nclasses:\n  - com/acme/vault\n\ncode-identifiers:\n", 0),
      0u)
      << yaml;
  EXPECT_NE(yaml.find("\npatterns:\n  - name: "), std::string::npos);
  // The expected ending is 18 characters long: 16 for "strategy: extend" and one line break on
  // each side. The strategy is thus the last section, after an empty line or the end of a pattern.
  EXPECT_EQ(yaml.substr(yaml.size() - 18), "\nstrategy: extend\n");
}

TEST_F(CensorSettingsTest, SaveIsPrivateAndNeverFollowsALink) {
  CensorSettings settings(env_);
  settings.addPattern("p", "c", "x");
  ASSERT_TRUE(settings.save());
  // The word struct is required here because the function stat has the same name and hides the
  // type.
  struct stat status;
  ASSERT_EQ(::stat(path().c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The file saved above has to go first, since creating a symbolic link fails when the name is
  // already taken.
  fs::remove(path());
  const std::string target = folder_.file("target");
  std::ofstream(target) << "original";
  fs::create_symlink(target, path());
  // A link at the path makes the save fail instead of being written through or replaced. The
  // checks below expect one logged error and the target's content unchanged.
  EXPECT_FALSE(settings.save());
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed saving data-redaction to file: " + path()});
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "original");
}
