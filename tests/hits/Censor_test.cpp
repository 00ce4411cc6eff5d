// The censor of finished hits: the string pool in UTF-16 code units, the
// Zazovizo generic objects (identifiers and the requires_duzara rules), the
// recent log messages and the header message.
#include "hits/Censor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/AgentLogLines.h"
#include "config/EnvPaths.h"
#include "platform/Json.h"
#include "platform/LogCapture.h"
#include "platform/LogThrottler.h"
#include "platform/Murmur3StringHash.h"
#include "platform/StringHasher.h"
#include "protocol/messages/Util.pb.h"
#include "protocol/messages/ZazovizoProto.pb.h"
#include "protocol/messages/ZozezuzProto.pb.h"
#include "protocol/messages/Zuvivu.pb.h"

namespace {

// The settings of one test: patterns in order, and identifiers.
class CensorTest : public ::testing::Test {
 protected:
  void pattern(const std::string& name, const std::string& regex) { settings_->addPattern(name, "c", regex); }
  void identifiers(std::initializer_list<const char*> names) {
    Zuvivu::PDuzaraSettings message;
    for (const char* name : names) message.add_identifiers()->set_name(name);
    settings_->merge(CensorSettings(env_, message));
  }
  void publish() { censor_.update(settings_); }

  // A pool entry as the string pool encoder writes it.
  static void addEntry(Json& pool, const std::u16string& text, int index) {
    Json& entry = pool.add();
    entry["string_index"] = Json(index);
    entry["actual_size"] = Json(static_cast<int>(text.size()));
    entry["censored"] = Json(false);
    Json& bytes = entry["bytes"];
    if (text.empty()) return;
    for (char16_t unit : text) bytes.add(Json(static_cast<int>(unit)));
  }
  static std::u16string units(Json& entry) { return Censor::extractJsonWstring(entry); }

  TestApplicationServices app_{"CensorTest"};
  EnvPaths env_{"test", "/nonexistent-censor-env", false};
  std::shared_ptr<CensorSettings> settings_ = std::make_shared<CensorSettings>(env_);
  Censor censor_;
};

long long universalHash(const std::string& text) {
  return Murmur3StringHash(UNIVERSAL_HASH_SEED).hash64(text);
}

Util::PGenericObject* addField(Util::PGenericObject& parent, const std::string& name,
                               Util::PGenericObjectType type) {
  Util::PGenericObject* child = parent.add_object_fields();
  child->set_object_name(name);
  child->set_object_type(type);
  return child;
}

}  // namespace

TEST_F(CensorTest, WithoutSettingsOrPatternsNothingChanges) {
  Json pool;
  addEntry(pool, u"a1b22", 0);
  const std::string before = pool.serialize();
  censor_.handleSnapshotStringPool(pool);
  EXPECT_EQ(pool.serialize(), before);
  identifiers({"password"});
  publish();
  censor_.handleSnapshotStringPool(pool);
  EXPECT_EQ(pool.serialize(), before);
}

TEST_F(CensorTest, OnePatternMasksEachMatchAndNamesThePattern) {
  pattern("digits", "[0-9]+");
  publish();
  Json pool;
  addEntry(pool, u"a1b22", 0);
  addEntry(pool, u"none", 1);
  addEntry(pool, u"", 2);
  Json copy;
  addEntry(copy, u"none", 1);
  addEntry(copy, u"", 2);
  censor_.handleSnapshotStringPool(pool);
  Json& redacted = pool[0];
  EXPECT_EQ(units(redacted), u"a********b********");
  EXPECT_TRUE(redacted["censored"].asBool());
  EXPECT_EQ(redacted["absenceReason"].asInt64(), 6);
  EXPECT_EQ(redacted["details"].kind(), Json::INT64);
  EXPECT_EQ(redacted["details"].asInt64(), universalHash("digits"));
  // The entry's own members stay what the encoder wrote.
  EXPECT_EQ(redacted["string_index"].asInt64(), 0);
  EXPECT_EQ(redacted["actual_size"].asInt64(), 5);
  // Entries without a match are left exactly as they were.
  EXPECT_EQ(pool[1].serialize(), copy[0].serialize());
  EXPECT_EQ(pool[2].serialize(), copy[1].serialize());
}

TEST_F(CensorTest, TwoMatchingPatternsCountTwoEvenWhenTheSecondLostItsMatch) {
  pattern("digits", "[0-9]+");
  pattern("one", "1");
  pattern("never", "zzz");
  publish();
  Json pool;
  addEntry(pool, u"a1", 0);
  censor_.handleSnapshotStringPool(pool);
  EXPECT_EQ(units(pool[0]), u"a********");
  EXPECT_EQ(pool[0]["absenceReason"].asInt64(), 7);
  EXPECT_EQ(pool[0]["details"].kind(), Json::UINT64);
  EXPECT_EQ(pool[0]["details"].asUint64(), 2u);
}

TEST_F(CensorTest, CharactersOutsideTheBasicPlaneAreTwoCodeUnits) {
  // The pattern's UTF-8 for U+1F600 becomes its two UTF-16 units.
  pattern("smile", "\xF0\x9F\x98\x80");
  pattern("pair", "x..y");
  publish();
  Json pool;
  addEntry(pool, u"x\U0001F600y", 0);
  censor_.handleSnapshotStringPool(pool);
  // Both matched the pooled text ("x..y" sees the pair as two characters);
  // the second no longer finds its match after the first replaced it.
  EXPECT_EQ(units(pool[0]), u"x********y");
  EXPECT_EQ(pool[0]["absenceReason"].asInt64(), 7);
  Json single;
  addEntry(single, u"<\U0001F600>", 0);
  censor_.handleSnapshotStringPool(single);
  EXPECT_EQ(units(single[0]), u"<********>");
  EXPECT_EQ(single[0]["absenceReason"].asInt64(), 6);
  const std::vector<Json>& written = *single[0]["bytes"].array();
  ASSERT_EQ(written.size(), 10u);
  EXPECT_EQ(written[0].asInt64(), '<');
  EXPECT_EQ(written[1].asInt64(), '*');
}

TEST_F(CensorTest, ZazovizoIdentifiersAndTheRequiresDuzaraRules) {
  identifiers({"api_key"});
  pattern("digits", "[0-9]+");
  pattern("pin", "pin");
  publish();
  ZazovizoProto::PZazovizoSnapshot snapshot;
  Util::PGenericObject& root = *snapshot.mutable_data();
  root.set_object_name("zazovizoData");
  root.set_object_type(Util::OBJECT_FIELDS);
  // A listed identifier: masked whatever its type, its children not visited.
  Util::PGenericObject* key = addField(root, "API_KEY", Util::OBJECT_FIELDS);
  key->set_long_value(42);
  key->set_requires_duzara(true);
  Util::PGenericObject* hidden = addField(*key, "inner", Util::STRING_VALUE);
  hidden->set_string_value("1");
  hidden->set_requires_duzara(true);
  // Strings are matched only when they ask for it.
  Util::PGenericObject* plain = addField(root, "plain", Util::STRING_VALUE);
  plain->set_string_value("7");
  Util::PGenericObject* declined = addField(root, "declined", Util::STRING_VALUE);
  declined->set_string_value("7");
  declined->set_requires_duzara(false);
  Util::PGenericObject* asked = addField(root, "asked", Util::STRING_VALUE);
  asked->set_string_value("a1");
  asked->set_requires_duzara(true);
  Util::PGenericObject* both = addField(root, "both", Util::STRING_VALUE);
  both->set_string_value("pin 12");
  both->set_requires_duzara(true);
  Util::PGenericObject* array = addField(root, "array", Util::STRING_ARR);
  array->add_string_arr("1");
  array->add_string_arr("x");
  array->set_requires_duzara(true);
  // Children held in object_value are not visited.
  Util::PGenericObject* holder = addField(root, "holder", Util::OBJECT_VALUE);
  holder->mutable_object_value()->set_object_type(Util::STRING_VALUE);
  holder->mutable_object_value()->set_string_value("5");
  holder->mutable_object_value()->set_requires_duzara(true);

  censor_.handleZazovizo(&snapshot);

  EXPECT_EQ(key->string_value(), "********");
  EXPECT_EQ(key->long_value(), 42);
  EXPECT_FALSE(key->has_requires_duzara());
  EXPECT_EQ(key->duzara_details().reason(), Zuvivu::IDENTIFIER);
  EXPECT_EQ(key->duzara_details().identifier_name(), "api_key");
  EXPECT_EQ(hidden->string_value(), "1");
  EXPECT_TRUE(hidden->requires_duzara());

  EXPECT_EQ(plain->string_value(), "7");
  EXPECT_FALSE(plain->has_requires_duzara());
  EXPECT_FALSE(plain->has_duzara_details());
  EXPECT_EQ(declined->string_value(), "7");
  EXPECT_FALSE(declined->has_requires_duzara());

  EXPECT_EQ(asked->string_value(), "a********");
  EXPECT_FALSE(asked->has_requires_duzara());
  EXPECT_EQ(asked->duzara_details().reason(), Zuvivu::PATTERN);
  EXPECT_EQ(asked->duzara_details().pattern_count(), 1);
  EXPECT_EQ(std::vector<std::string>(asked->duzara_details().pattern_name().begin(),
                                     asked->duzara_details().pattern_name().end()),
            std::vector<std::string>{"digits"});
  EXPECT_EQ(both->string_value(), "******** ********");
  EXPECT_EQ(both->duzara_details().reason(), Zuvivu::MULTIPATTERN);
  EXPECT_EQ(both->duzara_details().pattern_count(), 2);
  EXPECT_EQ(both->duzara_details().pattern_name(0), "digits");
  EXPECT_EQ(both->duzara_details().pattern_name(1), "pin");

  EXPECT_EQ(array->string_arr(0), "********");
  EXPECT_EQ(array->string_arr(1), "x");
  EXPECT_FALSE(array->has_requires_duzara());
  EXPECT_FALSE(array->has_duzara_details());

  EXPECT_EQ(holder->object_value().string_value(), "5");
  EXPECT_TRUE(holder->object_value().requires_duzara());
}

TEST_F(CensorTest, OnlyTheZazovizoDataRootIsWalked) {
  identifiers({"secret"});
  publish();
  ZazovizoProto::PZazovizoSnapshot other;
  other.mutable_data()->set_object_name("secret");
  other.mutable_data()->set_string_value("v");
  censor_.handleZazovizo(&other);
  EXPECT_EQ(other.data().string_value(), "v");
  ZazovizoProto::PZazovizoSnapshot root;
  root.mutable_data()->set_object_name("zazovizoData");
  root.mutable_data()->set_object_type(Util::OBJECT_FIELDS);
  addField(*root.mutable_data(), "Secret", Util::LONG_VALUE)->set_long_value(1);
  censor_.handleZazovizo(&root);
  EXPECT_EQ(root.data().object_fields(0).string_value(), "********");
  censor_.handleZazovizo(nullptr);
}

TEST_F(CensorTest, LogMessagesAndTheHeaderMessage) {
  pattern("digits", "[0-9]+");
  publish();
  ZozezuzProto::PZozezuzSnapshot logs;
  logs.add_entries()->set_message("pin 42 ok");
  logs.add_entries()->set_message("nothing");
  logs.mutable_entries(1)->set_logger_name("l");
  logs.add_entries();
  censor_.handleZozezuz(&logs);
  EXPECT_EQ(logs.entries(0).message(), "pin ******** ok");
  EXPECT_EQ(logs.entries(1).message(), "nothing");
  EXPECT_EQ(logs.entries(1).logger_name(), "l");
  EXPECT_FALSE(logs.entries(2).has_message());

  std::string header = "card 1234 expired";
  censor_.handleSnapshotErrorMessage(&header, false);
  EXPECT_EQ(header, "card ******** expired");
  // Any bytes, left exactly as they were when nothing matches.
  const std::string raw("no digits \xFF\xC3 here\0!", 17);
  std::string same = raw;
  censor_.handleSnapshotErrorMessage(&same, false);
  EXPECT_EQ(same, raw);
  censor_.handleSnapshotErrorMessage(nullptr, false);
}

TEST_F(CensorTest, AValueWhoseCheckCouldNotFinishIsSentAsTheMark) {
  // The first alternative backtracks catastrophically on a long run of a's
  // followed by no end of text; the second protects card numbers. With 30
  // a's the search stops at its match limit before it reaches the card, so
  // whether the value holds one is unknown: all of it becomes the mask. With
  // 10 a's the search finishes and only the card is masked.
  const std::string card = "(a+)+$|[0-9]{4}-[0-9]{4}-[0-9]{4}-[0-9]{4}";
  pattern("card", card);
  pattern("pin", "pin [0-9]+");
  publish();
  const std::string stopped = std::string(30, 'a') + "! card 4111-1111-1111-1111";
  const std::string finished = std::string(10, 'a') + "! card 4111-1111-1111-1111";
  const std::string finishedMasked = std::string(10, 'a') + "! card ********";
  // Brings the process-wide count of the throttled warning to the start of a
  // thousand, whatever ran before in this process.
  while (!LogThrottler::shouldLog(REDACTION_LIMIT_HIT)) {
  }
  for (int i = 0; i < 999; ++i) LogThrottler::shouldLog(REDACTION_LIMIT_HIT);

  // The header message and the recent log messages (8-bit text).
  std::string header = stopped;
  censor_.handleSnapshotErrorMessage(&header, false);
  EXPECT_EQ(header, "********");
  ZozezuzProto::PZozezuzSnapshot logs;
  logs.add_entries()->set_message(stopped);
  logs.add_entries()->set_message(finished);
  censor_.handleZozezuz(&logs);
  EXPECT_EQ(logs.entries(0).message(), "********");
  EXPECT_EQ(logs.entries(1).message(), finishedMasked);

  // A Zazovizo string names the stopped pattern as matched; a string array
  // masks the element.
  ZazovizoProto::PZazovizoSnapshot snapshot;
  snapshot.mutable_data()->set_object_name("zazovizoData");
  snapshot.mutable_data()->set_object_type(Util::OBJECT_FIELDS);
  Util::PGenericObject* value = addField(*snapshot.mutable_data(), "message", Util::STRING_VALUE);
  value->set_string_value(stopped);
  value->set_requires_duzara(true);
  Util::PGenericObject* array = addField(*snapshot.mutable_data(), "lines", Util::STRING_ARR);
  array->add_string_arr(stopped);
  array->add_string_arr("pin 42");
  array->set_requires_duzara(true);
  censor_.handleZazovizo(&snapshot);
  EXPECT_EQ(value->string_value(), "********");
  EXPECT_EQ(value->duzara_details().reason(), Zuvivu::PATTERN);
  ASSERT_EQ(value->duzara_details().pattern_name_size(), 1);
  EXPECT_EQ(value->duzara_details().pattern_name(0), "card");
  EXPECT_EQ(array->string_arr(0), "********");
  EXPECT_EQ(array->string_arr(1), "********");

  // The string pool (UTF-16 code units): the mask with the stopped
  // pattern's mark; a later pattern that also matches is counted too.
  Json pool;
  addEntry(pool, std::u16string(stopped.begin(), stopped.end()), 0);
  const std::string both = stopped + " pin 1234";
  addEntry(pool, std::u16string(both.begin(), both.end()), 1);
  addEntry(pool, std::u16string(finished.begin(), finished.end()), 2);
  censor_.handleSnapshotStringPool(pool);
  EXPECT_EQ(units(pool[0]), u"********");
  EXPECT_TRUE(pool[0]["censored"].asBool());
  EXPECT_EQ(pool[0]["absenceReason"].asInt64(), 6);
  EXPECT_EQ(pool[0]["details"].asInt64(), universalHash("card"));
  EXPECT_EQ(units(pool[1]), u"********");
  EXPECT_EQ(pool[1]["absenceReason"].asInt64(), 7);
  EXPECT_EQ(pool[1]["details"].asUint64(), 2u);
  EXPECT_EQ(units(pool[2]), std::u16string(finishedMasked.begin(), finishedMasked.end()));

  // Every stop so far (header, log, Zazovizo string and array, two pool
  // entries) is one occurrence of the throttled warning: one line, naming
  // the pattern.
  std::vector<std::string> warnings;
  for (const auto& entry : app_.capture().entries())
    if (entry.priority == Poco::Message::PRIO_WARNING) warnings.push_back(agentLogText(entry));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "PII redaction search for pattern card stopped at its limit (match limit exceeded); the value is "
            "sent as the redaction mark.");
}

// A pattern that cannot work (here one that matches the empty text) cannot
// say which values it was meant to hide: every text the patterns check is
// sent as the mask, naming it, where without it only matches would be.
TEST_F(CensorTest, APatternThatCannotWorkSendsEveryCheckedTextAsTheMark) {
  pattern("cards", "[0-9-]*");
  pattern("pin", "pin [0-9]+");
  ASSERT_EQ(settings_->patterns().size(), 2u);
  ASSERT_FALSE(settings_->patterns()[0].problem.empty());
  publish();

  std::string header = "nothing secret";
  censor_.handleSnapshotErrorMessage(&header, false);
  EXPECT_EQ(header, "********");
  ZozezuzProto::PZozezuzSnapshot logs;
  logs.add_entries()->set_message("card 4111-1111-1111-1111");
  censor_.handleZozezuz(&logs);
  EXPECT_EQ(logs.entries(0).message(), "********");

  ZazovizoProto::PZazovizoSnapshot snapshot;
  snapshot.mutable_data()->set_object_name("zazovizoData");
  snapshot.mutable_data()->set_object_type(Util::OBJECT_FIELDS);
  Util::PGenericObject* value = addField(*snapshot.mutable_data(), "user.dir", Util::STRING_VALUE);
  value->set_string_value("/srv/shop");
  value->set_requires_duzara(true);
  Util::PGenericObject* plain = addField(*snapshot.mutable_data(), "Name", Util::STRING_VALUE);
  plain->set_string_value("Linux");
  plain->set_requires_duzara(false);
  censor_.handleZazovizo(&snapshot);
  EXPECT_EQ(value->string_value(), "********");
  ASSERT_EQ(value->duzara_details().pattern_name_size(), 1);
  EXPECT_EQ(value->duzara_details().pattern_name(0), "cards");
  // What the patterns never check stays as it is.
  EXPECT_EQ(plain->string_value(), "Linux");

  Json pool;
  addEntry(pool, u"4111-1111-1111-1111", 0);
  addEntry(pool, u"pin 1234", 1);
  censor_.handleSnapshotStringPool(pool);
  EXPECT_EQ(units(pool[0]), u"********");
  EXPECT_EQ(pool[0]["absenceReason"].asInt64(), 6);
  EXPECT_EQ(pool[0]["details"].asInt64(), universalHash("cards"));
  EXPECT_EQ(units(pool[1]), u"********");
  EXPECT_EQ(pool[1]["absenceReason"].asInt64(), 7);
  EXPECT_EQ(pool[1]["details"].asUint64(), 2u);
}

TEST_F(CensorTest, ACallKeepsTheSettingsItStartedWith) {
  pattern("digits", "[0-9]+");
  publish();
  std::shared_ptr<const CensorSettings> held = censor_.settings();
  censor_.update(std::make_shared<CensorSettings>(env_));
  // The swapped-out settings live on while a reader holds them.
  Censor::Matched matched;
  std::string out;
  EXPECT_TRUE(Censor::replaceAllMatchedSubstrings(*held, "1", matched, out));
  EXPECT_EQ(out, "********");
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0]->name, "digits");
  std::string header = "1";
  censor_.handleSnapshotErrorMessage(&header, false);
  EXPECT_EQ(header, "1");
}

// The command line's secrets, with no settings and no pattern: masked in
// every text the censor redacts, marked as redacted by one pattern of their
// own; the end of a text cut to its maximum length too.
TEST_F(CensorTest, CommandLineSecretsAreMaskedEverywhereWithoutAnyPattern) {
  censor_.hideSecrets(
      std::make_shared<const SecretValues>(std::vector<std::string>{"hunter2-pw", "Tok3n-value"}));

  Json pool;
  addEntry(pool, u"--db-password=hunter2-pw", 0);
  addEntry(pool, u"plain text", 1);
  addEntry(pool, u"token Tok3", 2);
  // Recorded shorter than the string: its end begins the token.
  pool[2]["recorded_size"] = Json(10);
  pool[2]["actual_size"] = Json(40);
  addEntry(pool, u"token Tok3", 3);
  const std::string plain = pool[1].serialize();
  const std::string whole = pool[3].serialize();
  censor_.handleSnapshotStringPool(pool);
  EXPECT_EQ(units(pool[0]), u"--db-password=********");
  EXPECT_TRUE(pool[0]["censored"].asBool());
  EXPECT_EQ(pool[0]["absenceReason"].asInt64(), 6);
  EXPECT_EQ(pool[0]["details"].asInt64(), universalHash("command-line secret"));
  EXPECT_EQ(pool[1].serialize(), plain);
  EXPECT_EQ(units(pool[2]), u"token ********");
  EXPECT_EQ(pool[3].serialize(), whole) << "a whole text ending like a secret begins";

  std::string header = "login failed for hunter2-pw";
  censor_.handleSnapshotErrorMessage(&header, false);
  EXPECT_EQ(header, "login failed for ********");
  std::string event = "event Tok3n-value";
  censor_.hideSecretsIn(&event, false);
  EXPECT_EQ(event, "event ********");
  censor_.hideSecretsIn(nullptr, false);
  std::string cutHeader = "login failed for hunter2";
  censor_.handleSnapshotErrorMessage(&cutHeader, true);
  EXPECT_EQ(cutHeader, "login failed for ********");
  std::string cutEvent = "event Tok3n";
  censor_.hideSecretsIn(&cutEvent, true);
  EXPECT_EQ(cutEvent, "event ********");

  ZozezuzProto::PZozezuzSnapshot logs;
  logs.add_entries()->set_message("connecting with hunter2-pw");
  ZozezuzProto::PInternalZozezuzEntry* cut = logs.add_entries();
  cut->set_message("token Tok3n");
  cut->set_message_original_length(30);
  logs.add_entries()->set_message("token Tok3n");
  censor_.handleZozezuz(&logs);
  EXPECT_EQ(logs.entries(0).message(), "connecting with ********");
  EXPECT_EQ(logs.entries(1).message(), "token ********");
  EXPECT_EQ(logs.entries(2).message(), "token Tok3n");

  ZazovizoProto::PZazovizoSnapshot snapshot;
  snapshot.mutable_data()->set_object_name("zazovizoData");
  snapshot.mutable_data()->set_object_type(Util::OBJECT_FIELDS);
  Util::PGenericObject* asked = addField(*snapshot.mutable_data(), "db.copy", Util::STRING_VALUE);
  asked->set_string_value("hunter2-pw");
  asked->set_requires_duzara(true);
  Util::PGenericObject* declined = addField(*snapshot.mutable_data(), "Name", Util::STRING_VALUE);
  declined->set_string_value("hunter2-pw");
  Util::PGenericObject* array = addField(*snapshot.mutable_data(), "App arguments", Util::STRING_ARR);
  array->add_string_arr("--copy=Tok3n-value");
  array->add_string_arr("--port=1");
  array->set_requires_duzara(true);
  censor_.handleZazovizo(&snapshot);
  EXPECT_EQ(asked->string_value(), "********");
  EXPECT_EQ(asked->duzara_details().reason(), Zuvivu::PATTERN);
  ASSERT_EQ(asked->duzara_details().pattern_name_size(), 1);
  EXPECT_EQ(asked->duzara_details().pattern_name(0), "command-line secret");
  EXPECT_EQ(declined->string_value(), "hunter2-pw") << "facts that ask for no redaction";
  EXPECT_EQ(array->string_arr(0), "--copy=********");
  EXPECT_EQ(array->string_arr(1), "--port=1");
}

// The secrets are masked before the patterns run: a pattern that matched
// part of a secret first would leave the rest of it in clear.
TEST_F(CensorTest, SecretsAreMaskedBeforeThePatternsAndCountAsOneOfThem) {
  pattern("digits", "[0-9]+");
  publish();
  censor_.hideSecrets(std::make_shared<const SecretValues>(std::vector<std::string>{"ab12cd"}));
  Json pool;
  addEntry(pool, u"x ab12cd 7", 0);
  addEntry(pool, u"x ab 7", 1);
  censor_.handleSnapshotStringPool(pool);
  EXPECT_EQ(units(pool[0]), u"x ******** ********");
  EXPECT_EQ(pool[0]["absenceReason"].asInt64(), 7);
  EXPECT_EQ(pool[0]["details"].asUint64(), 2u);
  EXPECT_EQ(units(pool[1]), u"x ab ********");
  EXPECT_EQ(pool[1]["absenceReason"].asInt64(), 6);
  EXPECT_EQ(pool[1]["details"].asInt64(), universalHash("digits"));

  std::string header = "ab12cd";
  censor_.handleSnapshotErrorMessage(&header, false);
  EXPECT_EQ(header, "********");
  // The secrets alone leave what only a pattern matches.
  std::string event = "ab12cd 7";
  censor_.hideSecretsIn(&event, false);
  EXPECT_EQ(event, "******** 7");
}
