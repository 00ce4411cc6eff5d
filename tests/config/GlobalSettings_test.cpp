/*
 * Follows settings from declaration to read: a Configuration is built, added under a value type in
 * exchange for an id, loaded from maps of key to text at a numeric level, and read back by type
 * and id. The registry is one object for the whole process, so the exact ids and versions expected
 * here depend on the fixture's resets. Ids are counted per type, whereas loads advance one shared
 * version, and that version decides when a validation predicate runs again. The last cases put
 * racing readers on the registry and test the packed storage directly.
 */
#include "config/GlobalSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentLogLines.h"
#include "platform/LogCapture.h"
#include "protocol/messages/App.pb.h"

namespace {

// The arguments of declare() in the order its callers write them in braces. setAction is the text
// that is used when the key is loaded with an empty value. subCategory comes last so that callers
// can leave it out and land in "test".
struct Declared {
  std::string name;
  std::string key;
  std::string defaultValue;
  std::string setAction;
  std::string subCategory = "test";
};

// The registry starts empty for every test and is emptied again after it.
class GlobalSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalSettings::instance().reset(); }
  void TearDown() override { GlobalSettings::instance().reset(); }

  // Answers what add() answers: the setting's id within type T, or -1 when the registration is
  // refused. The true passed along with the key makes it one that printHelp(false) lists.
  template <class T>
  static int declare(const Declared& d) {
    Configuration builder;
    builder.withName(d.name)
        .withDescription("about " + d.name)
        .withDefault(d.defaultValue)
        .withCategory("feature")
        .withSubCategory(d.subCategory)
        .withProperty(d.key, true, 7)
        .withSetAction(d.setAction);
    return GlobalSettings::add<T>(builder.build());
  }

  // An int setting "gated" (default 10) under a validation predicate.
  static int declareGated(std::function<bool()> predicate, const std::string& fallback) {
    // The fallback is given as text, like the default, and converted to the setting's type: "-3"
    // is read back as the int -3.
    Configuration builder;
    builder.withName("gated")
        .withDefault("10")
        .withCategory("feature")
        .withSubCategory("test")
        .withProperty("kavrin.quenta.gated", true, 7)
        .withValidation(std::move(predicate), fallback);
    return GlobalSettings::add<int>(builder.build());
  }

  static GlobalSettings& registry() { return GlobalSettings::instance(); }
};

const char* const KEY = "kavrin.quenta.test.value";

TEST_F(GlobalSettingsTest, HigherLevelsWinAndEqualLevelsTakeTheLaterLoad) {
  struct Case {
    const char* what;
    bool inEnvironment, inProperties, inAgentOptions, inYaml;
    const char* expected;
  };
  // The four flags stand in loading order, which is not the order of strength: settings.yaml is
  // loaded last and still loses to the environment, because its level is lower.
  const Case cases[] = {
      {"nothing loaded", false, false, false, false, "default"},
      {"settings.yaml only", false, false, false, true, "yaml"},
      {"environment over settings.yaml", true, false, false, true, "environment"},
      {"system property over environment", true, true, false, true, "property"},
      {"agent option over system property (equal level, later)", true, true, true, true, "agent"},
      {"agent option alone", false, false, true, false, "agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole table, so each row has to clear the registry itself. Otherwise
    // the second row would declare the name "value" again, get -1 and fail the check for id 0.
    registry().reset();
    int id = declare<std::string>({"value", KEY, "default", ""});
    ASSERT_EQ(id, 0);
    // A source that is absent from a row is still loaded, as an empty map, so each row makes the
    // same four loads.
    auto mapOf = [&](bool present, const char* value) {
      return present ? GlobalSettings::KeyMap{{KEY, value}} : GlobalSettings::KeyMap{};
    };
    // The start-up order of the loads.
    registry().loadSettings(mapOf(c.inEnvironment, "environment"), GlobalSettings::ENVIRONMENT_LEVEL);
    registry().loadSettings(mapOf(c.inProperties, "property"), GlobalSettings::PROPERTIES_LEVEL);
    // Uses the same level as the system properties just loaded. Equal levels replace, so
    // "property" becomes "agent" only because this call comes second; swapping the two would turn
    // the result round.
    registry().loadSettings(mapOf(c.inAgentOptions, "agent"), GlobalSettings::PROPERTIES_LEVEL);
    registry().loadSettings(mapOf(c.inYaml, "yaml"), GlobalSettings::YAML_LEVEL);
    EXPECT_EQ(GlobalSettings::find<std::string>(id), c.expected);
    // The version counts loads, not stored values: the row with four empty maps also ends at 4.
    EXPECT_EQ(registry().currentVersion(), 4u);
  }
}

TEST_F(GlobalSettingsTest, ValuesLoadedIntoEveryTypeThroughTheirConversions) {
  int asBool = declare<bool>({"b", "kavrin.quenta.b", "false", ""});
  int asInt = declare<int>({"i", "kavrin.quenta.i", "5", ""});
  int asLong = declare<long long>({"l", "kavrin.quenta.l", "0", ""});
  int asUnsigned = declare<unsigned int>({"u", "kavrin.quenta.u", "0", ""});
  int asUnsignedLong = declare<unsigned long long>({"ul", "kavrin.quenta.ul", "0", ""});
  int asFloat = declare<float>({"f", "kavrin.quenta.f", "0", ""});
  int asDouble = declare<double>({"d", "kavrin.quenta.d", "0", ""});
  // Each type has its own ids.
  EXPECT_EQ(asBool, 0);
  EXPECT_EQ(asInt, 0);
  EXPECT_EQ(GlobalSettings::find<int>(asInt), 5);

  // The texts probe the edges of each conversion. "TRUE" shows that case does not matter for a
  // bool, and "12abc" gives 12 because reading stops at the first character that does not fit. The
  // long long text is one below the minimum and is held at the minimum; 18446744073709551616 is
  // one above the unsigned maximum and is held there. "-1" wraps round to 4294967295 as an
  // unsigned int, and "0x10" is read as hexadecimal, giving 16.
  registry().loadSettings({{"kavrin.quenta.b", "TRUE"},
                           {"kavrin.quenta.i", "12abc"},
                           {"kavrin.quenta.l", "-9223372036854775809"},
                           {"kavrin.quenta.u", "-1"},
                           {"kavrin.quenta.ul", "18446744073709551616"},
                           {"kavrin.quenta.f", "0.5"},
                           {"kavrin.quenta.d", "0x10"}},
                          GlobalSettings::PROPERTIES_LEVEL);
  EXPECT_TRUE(GlobalSettings::find<bool>(asBool));
  EXPECT_EQ(GlobalSettings::find<int>(asInt), 12);
  EXPECT_EQ(GlobalSettings::find<long long>(asLong), INT64_MIN);
  EXPECT_EQ(GlobalSettings::find<unsigned int>(asUnsigned), 4294967295u);
  EXPECT_EQ(GlobalSettings::find<unsigned long long>(asUnsignedLong), UINT64_MAX);
  EXPECT_EQ(GlobalSettings::find<float>(asFloat), 0.5f);
  EXPECT_EQ(GlobalSettings::find<double>(asDouble), 16.0);
}

TEST_F(GlobalSettingsTest, EmptyValueRunsTheSetActionAtTheLevelOfItsMap) {
  int flag = declare<bool>({"flag", "kavrin.quenta.flag", "false", "true"});
  int count = declare<int>({"count", "kavrin.quenta.count", "7", ""});
  int name = declare<std::string>({"name", "kavrin.quenta.name", "fixed", ""});

  // An empty text counts as a loaded value and not as a missing one, so the defaults 7 and "fixed"
  // are overwritten too.
  registry().loadSettings(
      {{"kavrin.quenta.flag", ""}, {"kavrin.quenta.count", ""}, {"kavrin.quenta.name", ""}},
      GlobalSettings::ENVIRONMENT_LEVEL);
  EXPECT_TRUE(GlobalSettings::find<bool>(flag));
  // Without a set action the empty text gives zero.
  EXPECT_EQ(GlobalSettings::find<int>(count), 0);
  EXPECT_EQ(GlobalSettings::find<std::string>(name), "");

  // The set action came at level 2: settings.yaml cannot undo it, a property can.
  registry().loadSettings({{"kavrin.quenta.flag", "false"}}, GlobalSettings::YAML_LEVEL);
  EXPECT_TRUE(GlobalSettings::find<bool>(flag));
  registry().loadSettings({{"kavrin.quenta.flag", "false"}}, GlobalSettings::PROPERTIES_LEVEL);
  EXPECT_FALSE(GlobalSettings::find<bool>(flag));
}

TEST_F(GlobalSettingsTest, SetActionComesFromTheFirstSettingInSortedOrderThatHasTheKey) {
  const char* shared = "kavrin.quenta.shared";
  // Sorted by sub-category: "a" before "b". The text setting's action is
  // taken for both, and read as a bool it is false.
  int late = declare<bool>({"late", shared, "true", "true", "b"});
  // Declared after the bool on purpose: if declaration order decided, the action "true" would be
  // taken and both checks below would fail. It also shows that two settings may share a key when
  // their types differ.
  int early = declare<std::string>({"early", shared, "none", "chosen", "a"});
  registry().loadSettings({{shared, ""}}, GlobalSettings::PROPERTIES_LEVEL);
  EXPECT_EQ(GlobalSettings::find<std::string>(early), "chosen");
  EXPECT_FALSE(GlobalSettings::find<bool>(late));
}

TEST_F(GlobalSettingsTest, KeysMatchExactlyAndSettingsYamlNeedsThePrefix) {
  int id = declare<int>({"depth", "kavrin.quenta.depth", "1", ""});
  // None of these keys reaches the setting: the first lacks the prefix, the second differs in case
  // and the third belongs to no setting. The default 1 therefore stays.
  registry().loadSettings({{"depth", "5"}, {"Kavrin.Quenta.Depth", "6"}, {"kavrin.quenta.unknown", "7"}},
                          GlobalSettings::YAML_LEVEL);
  EXPECT_EQ(GlobalSettings::find<int>(id), 1);
  registry().loadSettings({{"kavrin.quenta.depth", "8"}}, GlobalSettings::YAML_LEVEL);
  EXPECT_EQ(GlobalSettings::find<int>(id), 8);
}

TEST_F(GlobalSettingsTest, PredicateRunsOncePerVersionAndFailingAnswersTheFallback) {
  int calls = 0;
  bool holds = false;
  // The predicate refers to the local variables calls and holds, so it may run only while this
  // test body is active.
  int id = declareGated(
      [&] {
        ++calls;
        return holds;
      },
      "-3");

  // Before the first load: the fallback, predicate run once.
  EXPECT_EQ(GlobalSettings::find<int>(id), -3);
  EXPECT_EQ(GlobalSettings::find<int>(id), -3);
  EXPECT_EQ(calls, 1);

  // A loaded level-3 value does not beat a failing predicate.
  registry().loadSettings({{"kavrin.quenta.gated", "42"}}, GlobalSettings::PROPERTIES_LEVEL);
  // The load moved the version on, so the first of these reads runs the predicate again and the
  // other four reuse its result: calls goes from 1 to 2.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GlobalSettings::find<int>(id), -3);
  EXPECT_EQ(calls, 2);

  // What the predicate reads changes: seen only after the next load.
  holds = true;
  EXPECT_EQ(GlobalSettings::find<int>(id), -3);
  // An empty map changes no value but still advances the version, which is enough to have the
  // predicate run again. The 42 loaded earlier was kept all the while and shows as soon as the
  // predicate holds.
  registry().loadSettings({}, GlobalSettings::YAML_LEVEL);
  EXPECT_EQ(GlobalSettings::find<int>(id), 42);
  EXPECT_EQ(GlobalSettings::find<int>(id), 42);
  EXPECT_EQ(calls, 3);
}

// A setting's validation is found by its slot: it must belong to that type's
// slot only, and be forgotten with the settings by a reset.
TEST_F(GlobalSettingsTest, AValidationGovernsOnlyItsOwnTypesSlotAndEndsWithAReset) {
  ASSERT_EQ(declareGated([] { return false; }, "-3"), 0);
  // Takes slot 0 of bool beside the gated slot 0 of int. A validation looked up by slot number
  // alone would put this setting under the failing predicate as well.
  ASSERT_EQ(declare<bool>({"plain", "kavrin.quenta.plain", "true", ""}), 0);
  ASSERT_EQ(declare<int>({"next", "kavrin.quenta.next", "7", ""}), 1);
  EXPECT_EQ(GlobalSettings::find<int>(0), -3);
  EXPECT_TRUE(GlobalSettings::find<bool>(0));
  EXPECT_EQ(GlobalSettings::find<int>(1), 7);

  registry().reset();
  // Gets the slot that the gated setting held before the reset. A validation left behind would
  // make the read answer -3 instead of 5.
  ASSERT_EQ(declare<int>({"again", "kavrin.quenta.again", "5", ""}), 0);
  EXPECT_EQ(GlobalSettings::find<int>(0), 5);
}

TEST_F(GlobalSettingsTest, TheSixtyFifthRegistrationOfATypeIsRefused) {
  for (int i = 0; i < 64; ++i) {
    std::string n = std::to_string(i);
    // The default of each setting equals its expected id, so a later read by id also shows whether
    // a slot kept its own value.
    ASSERT_EQ(declare<int>({"s" + n, "kavrin.quenta.s" + n, n, ""}), i);
  }
  EXPECT_EQ(declare<int>({"s64", "kavrin.quenta.s64", "64", ""}), -1);
  EXPECT_EQ(registry().registered().size(), 64u);
  // The 64 earlier ones keep their ids and values; other types still have room.
  EXPECT_EQ(GlobalSettings::find<int>(0), 0);
  EXPECT_EQ(GlobalSettings::find<int>(63), 63);
  // The refused name and key are accepted here under another type. As a name may be declared once
  // across all types, this also proves that the refusal above did not record "s64".
  EXPECT_EQ(declare<long long>({"s64", "kavrin.quenta.s64", "64", ""}), 0);
}

TEST_F(GlobalSettingsTest, RefusedRegistrationsEnterNothing) {
  ASSERT_EQ(declare<int>({"first", "kavrin.quenta.first", "1", ""}), 0);
  // A null configuration is answered with -1 like the other refusals, so a caller has one result
  // to test for.
  EXPECT_EQ(GlobalSettings::add<int>(nullptr), -1);
  // A name already declared, in any type.
  EXPECT_EQ(declare<bool>({"first", "kavrin.quenta.other", "true", ""}), -1);
  // A key that already sets a setting of the same type.
  EXPECT_EQ(declare<int>({"second", "kavrin.quenta.first", "2", ""}), -1);
  EXPECT_EQ(registry().registered().size(), 1u);
  // No slot was used up by the refusals.
  EXPECT_EQ(declare<int>({"third", "kavrin.quenta.third", "3", ""}), 1);
  EXPECT_EQ(declare<bool>({"fourth", "kavrin.quenta.fourth", "true", ""}), 0);
}

TEST_F(GlobalSettingsTest, AnIdNotGivenOutAnswersZero) {
  int id = declare<std::string>({"text", "kavrin.quenta.text", "hello", ""});
  EXPECT_EQ(GlobalSettings::find<std::string>(id), "hello");
  EXPECT_EQ(GlobalSettings::find<std::string>(id + 1), "");
  // A refused registration returns -1, so code that reads with that id gets zero. The 64 in the
  // next check is one past the last slot, 63.
  EXPECT_EQ(GlobalSettings::find<int>(-1), 0);
  EXPECT_EQ(GlobalSettings::find<bool>(64), false);
}

TEST_F(GlobalSettingsTest, ProfileListsChangedSettingsOnly) {
  TestApplicationServices app("GlobalSettingsProfile");
  declare<bool>({"roz-periodic-log", "kavrin.quenta.roz.periodic.log", "false", "true", "roz"});
  declare<bool>({"roz-enabled", "kavrin.quenta.roz.enabled", "true", "true", "roz"});
  declare<int>({"roz-depth", "kavrin.quenta.roz.depth", "3", "", "roz"});
  registry().loadSettings({{"kavrin.quenta.roz.periodic.log", "true"}}, GlobalSettings::PROPERTIES_LEVEL);

  // With false only the settings that differ from their default are listed, with true all of them.
  // Either way the whole list goes out as a single log entry, which is why two calls give two
  // entries. Within a sub-category the lines are sorted by name and not by declaration.
  registry().profile(app.getLogger(), false);
  registry().profile(app.getLogger(), true);
  auto entries = app.capture().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(agentLogText(entries[0]), "Agent Settings:\n\tfeature,roz: roz-periodic-log -> true");
  EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_INFORMATION);
  EXPECT_EQ(agentLogText(entries[1]),
            "Agent Settings:"
            "\n\tfeature,roz: roz-depth -> 3"
            "\n\tfeature,roz: roz-enabled -> true"
            "\n\tfeature,roz: roz-periodic-log -> true");
}

TEST_F(GlobalSettingsTest, ProfileHidesTheValueOfASettingWhoseKeyNamesASecret) {
  TestApplicationServices app("GlobalSettingsProfileSecret");
  // The word that marks this setting as secret stands in its key and not in its name. The setting
  // keeps its line in the profile and only the value is replaced.
  declare<std::string>({"vault", "kavrin.quenta.vault.token", "", "", "roz"});
  declare<std::string>({"label", "kavrin.quenta.label", "", "", "roz"});
  registry().loadSettings({{"kavrin.quenta.vault.token", "s3cret"}, {"kavrin.quenta.label", "shown"}},
                          GlobalSettings::PROPERTIES_LEVEL);

  registry().profile(app.getLogger(), false);
  ASSERT_EQ(app.capture().texts().size(), 1u);
  EXPECT_EQ(agentLogTexts(app.capture())[0],
            "Agent Settings:\n\tfeature,roz: label -> shown\n\tfeature,roz: vault -> [REDACTED]");
}

TEST_F(GlobalSettingsTest, ProfileComparesTextsAndShowsTheStoredValueOfAFailingSetting) {
  TestApplicationServices app("GlobalSettingsProfileText");
  // "1" is true, but not the text that is written for true.
  declare<bool>({"one", "kavrin.quenta.one", "1", ""});
  // Six decimals are how a stored float is written as text, so this default matches its own value
  // and "half" stays off the list of changes.
  declare<float>({"half", "kavrin.quenta.half", "0.500000", ""});
  Configuration builder;
  builder.withName("gated")
      .withDefault("4")
      .withCategory("feature")
      .withSubCategory("test")
      .withProperty("kavrin.quenta.gated", true, 7)
      .withValidation([] { return false; }, "0");
  int gated = GlobalSettings::add<int>(builder.build());
  registry().loadSettings({{"kavrin.quenta.gated", "9"}}, GlobalSettings::PROPERTIES_LEVEL);
  // Readers get the fallback 0 because the predicate fails, while the profile below prints the
  // loaded 9: it goes by what is stored.
  EXPECT_EQ(GlobalSettings::find<int>(gated), 0);

  registry().profile(app.getLogger(), false);
  ASSERT_EQ(app.capture().texts().size(), 1u);
  EXPECT_EQ(agentLogTexts(app.capture())[0],
            "Agent Settings:\n\tfeature,test: gated -> 9\n\tfeature,test: one -> true");
}

TEST_F(GlobalSettingsTest, HelpListsSettingsAndTheirShownKeys) {
  Configuration builder;
  builder.withName("n")
      .withDescription("Counts things")
      .withCategory("feature")
      .withSubCategory("test")
      .withProperty("kavrin.quenta.n", true, 7)
      .withProperty("kavrin.quenta.hidden.n", false, 2);
  GlobalSettings::add<int>(builder.build());

  testing::internal::CaptureStdout();
  // The help is written to standard output and not to a logger, hence the capture. Fetching the
  // text ends a capture, so the second call needs a new one. With false, the key registered with
  // false is left out; with true, both keys are printed.
  registry().printHelp(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "feature,test: Counts things\n\t\t\tkavrin.quenta.n\n");
  testing::internal::CaptureStdout();
  registry().printHelp(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "feature,test: Counts things\n\t\t\tkavrin.quenta.n\n\t\t\tkavrin.quenta.hidden.n\n");
}

TEST_F(GlobalSettingsTest, CollectorAgentSettingsLoadTheirPresentFields) {
  // The message's max_stack_depth field is loaded under this key, so the setting has to be
  // declared with exactly this spelling to receive it.
  int depth = declare<int>({"depth", "kavrin.quenta.max.stack.depth", "10", ""});
  int prefix = declare<std::string>({"prefix", "kavrin.quenta.short.url.prefix", "none", ""});
  App::PAgentSettings message;
  message.set_max_stack_depth(321);
  registry().fillFromProto(message, GlobalSettings::YAML_LEVEL);
  EXPECT_EQ(GlobalSettings::find<int>(depth), 321);
  // An absent field is not loaded, although its getter has a default.
  EXPECT_EQ(GlobalSettings::find<std::string>(prefix), "none");
  // The message counts as one load, however many of its fields are present.
  EXPECT_EQ(registry().currentVersion(), 1u);
}

TEST_F(GlobalSettingsTest, TextReadersNeverSeeAHalfWrittenValue) {
  int id = declare<std::string>({"text", "kavrin.quenta.text", std::string(100, 'a'), ""});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string value = GlobalSettings::find<std::string>(id);
        // Each text that is ever stored consists of 100 copies of one character, so a read that
        // mixes two writes shows up as a wrong length or as a second character.
        if (value.size() != 100 || value.find_first_not_of(value[0]) != std::string::npos) ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // The character runs from 'b' to 'u' and then starts over, so neighbouring writes always
    // differ and none equals the default's 'a'.
    registry().loadSettings({{"kavrin.quenta.text", std::string(100, static_cast<char>('b' + i % 20))}},
                            GlobalSettings::PROPERTIES_LEVEL);
  }
  // Must come before the joins: the readers loop until they see this flag.
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(GlobalSettingsTest, ReadersRacingAfterALoadNeverTakeAStaleValidation) {
  // The predicate holds; a reader that took the new version together with
  // the result of an older one (or the initial false) would get the fallback.
  Configuration builder;
  builder.withName("gated")
      .withDefault("1")
      .withCategory("feature")
      .withSubCategory("test")
      .withProperty("kavrin.quenta.gated", true, 7)
      .withValidation(
          [] {
            // Long enough for the other readers to arrive meanwhile.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            return true;
          },
          "-1");
  int id = GlobalSettings::add<int>(builder.build());
  std::atomic<int> wrong{0};
  for (int round = 0; round < 200; ++round) {
    // Makes the validation result of the previous round out of date, so that the four readers
    // started below all meet a version that has not been validated yet.
    registry().loadSettings({}, GlobalSettings::YAML_LEVEL);
    // The readers spin on this flag so that they are let go together once all four exist; without
    // it the first could finish validating before the last was started. It is created anew in each
    // round and therefore starts as false.
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        while (!go.load()) {
        }
        // The value 1 is the default, given while the predicate holds; a reader with a stale
        // result would get the fallback -1.
        if (GlobalSettings::find<int>(id) != 1) ++wrong;
      });
    }
    go.store(true);
    for (auto& reader : readers) reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SettingsStorageTest, TenLevelsShareAWordWithoutDisturbingEachOther) {
  auto storage = std::make_unique<SettingsStorage<int, 5, 64>>();
  static_assert(SettingsStorage<int, 5, 64>::LEVEL_BITS == 3, "five levels need three bits");
  // Ten levels of three bits share a word, so 64 slots fill six words and put the remaining four
  // levels in a seventh.
  static_assert(SettingsStorage<int, 5, 64>::LEVEL_WORDS == 7, "64 slots need seven words");
  // allocate() takes the slot's starting value and returns its index. Slot i starts with the value
  // i, which the last check of this test relies on for slot 12.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(storage->allocate(i), i);
  EXPECT_EQ(storage->allocate(64), -1);

  EXPECT_TRUE(storage->set(13, 130, 3));
  EXPECT_TRUE(storage->set(19, 190, 4));
  EXPECT_EQ(storage->level(13), 3);
  EXPECT_EQ(storage->level(19), 4);
  // With ten levels to a word, slots 10 to 19 lie together and 20 begins the next word. A wrong
  // shift or mask while writing 13 or 19 would show as a level other than 0 in one of these.
  for (int neighbour : {10, 12, 14, 18, 20}) EXPECT_EQ(storage->level(neighbour), 0) << neighbour;

  // Lower levels are dropped, equal and higher ones replace.
  EXPECT_FALSE(storage->set(13, 1, 2));
  EXPECT_EQ(storage->get(13), 130);
  EXPECT_TRUE(storage->set(13, 131, 3));
  EXPECT_EQ(storage->get(13), 131);
  // Levels outside 0..4 would spill into the neighbouring slot: refused.
  EXPECT_FALSE(storage->set(12, 1, 5));
  EXPECT_FALSE(storage->set(12, 1, -1));
  // Slot 64 is one past the end, so the index is refused just like a level out of range.
  EXPECT_FALSE(storage->set(64, 1, 1));
  EXPECT_EQ(storage->level(13), 3);
  // The refused writes left the starting value in place as well as the level.
  EXPECT_EQ(storage->get(12), 12);
}

}  // namespace
