// The warnings about an agent option string: unknown keys, keys that take a
// value given bare (or, for a boolean, empty), and keys given more than
// once; keys of the key table, of declared settings and the loader's item
// are known, and keys that act by their presence may come bare.
#include "config/AgentOptionsCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/AgentConfigParams.h"
#include "config/GlobalSettings.h"
#include "config/SettingDeclarations.h"

namespace {

class AgentOptionsCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalSettings::instance().reset();
    declare("kavrin.quenta.test.declared.value", "");
    declare("kavrin.quenta.test.declared.switch", "true");
  }
  void TearDown() override { GlobalSettings::instance().reset(); }

  static void declare(const std::string& key, const std::string& setAction) {
    Configuration builder;
    builder.withName(key).withDescription(key).withDefault("false").withCategory("test").withSubCategory(
        "test");
    if (!setAction.empty()) builder.withSetAction(setAction);
    builder.withProperty(key, true, 0);
    ASSERT_GE(GlobalSettings::add<std::string>(builder.build()), 0);
  }

  static std::vector<std::string> check(const std::string& options) {
    return AgentOptionsCheck::warnings(OptionList::items(options, AgentConfigParams::KEY_PREFIX));
  }
};

}  // namespace

TEST_F(AgentOptionsCheckTest, OneLinePerUnknownBareOrRepeatedKey) {
  struct Case {
    const char* options;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // Known keys with values, a presence key bare, a declared switch bare,
      // the loader's item bare: nothing to say.
      {"collector.url=http://c,token=t,kavrin.quenta.env.id=e,no.diri,test.declared.switch,enable.zing", {}},
      {"", {}},
      {",,,", {}},
      {"colector.url=http://c", {"Unknown agent option \"colector.url\": no such key; it is ignored."}},
      // An unknown key is told once, however often and however given.
      {"x.y,kavrin.quenta.x.y=1", {"Unknown agent option \"x.y\": no such key; it is ignored."}},
      {"collector.url",
       {"Agent option \"collector.url\" has no value (collector.url=<value> expected); it counts as not "
        "set."}},
      {"test.declared.value",
       {"Agent option \"test.declared.value\" has no value (test.declared.value=<value> expected); it counts "
        "as "
        "not set."}},
      // A boolean key bare is true, whatever it means to turn on or off.
      {"ssl.verification,log.user.logs=true,delete.abandoned.clfs",
       {"Agent option \"ssl.verification\" has no value (ssl.verification=true or false expected); it counts "
        "as "
        "true.",
        "Agent option \"delete.abandoned.clfs\" has no value (delete.abandoned.clfs=true or false expected); "
        "it "
        "counts as true."}},
      // Given empty, a boolean key is true as when bare; a number key given
      // empty or bare is the configuration review's (it names the default).
      {"silent=,log.user.logs=false,ssl.verification=",
       {"Agent option \"silent\" is empty (silent=true or false expected); it counts as true.",
        "Agent option \"ssl.verification\" is empty (ssl.verification=true or false expected); it counts "
        "as true."}},
      {"silent,silent=",
       {"Agent option \"silent\" has no value (silent=true or false expected); it counts as "
        "true.",
        "Agent option \"silent\" is given 2 times; the last one counts."}},
      {"stats.interval=,log.limit", {}},
      // The prefixed and the short form are one key.
      {"token=a,kavrin.quenta.token=b", {"Agent option \"token\" is given 2 times; the last one counts."}},
      {"token,token=b,env.id=e",
       {"Agent option \"token\" has no value (token=<value> expected); it counts as not set.",
        "Agent option \"token\" is given 2 times; the last one counts."}},
      // In the order of each key's first item.
      {"zz=1,env.id=e,aa,env.id=f",
       {"Unknown agent option \"zz\": no such key; it is ignored.",
        "Agent option \"env.id\" is given 2 times; the last one counts.",
        "Unknown agent option \"aa\": no such key; it is ignored."}},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.options), c.lines) << c.options;
}

TEST_F(AgentOptionsCheckTest, KnownAndPresenceKeys) {
  // Every key of the table is known. A name the table stores without the
  // prefix is another key in the option string, which always carries it.
  for (const AgentConfigParams::Entry& entry : AgentConfigParams::table())
    EXPECT_TRUE(AgentOptionsCheck::known(entry.key)) << entry.key;
  EXPECT_FALSE(AgentOptionsCheck::known("kavrin.quenta.masterEndpoints"));
  EXPECT_TRUE(AgentOptionsCheck::known("kavrin.quenta.test.declared.value"));
  EXPECT_TRUE(AgentOptionsCheck::actsByPresence("kavrin.quenta.no.diri"));
  EXPECT_TRUE(AgentOptionsCheck::actsByPresence("kavrin.quenta.test.declared.switch"));
  EXPECT_FALSE(AgentOptionsCheck::actsByPresence("kavrin.quenta.test.declared.value"));
  EXPECT_FALSE(AgentOptionsCheck::actsByPresence("kavrin.quenta.collector.url"));
}
