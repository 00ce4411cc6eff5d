// The hit pipeline's settings as the registry holds them.
#include "config/hits/HitV5Config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/DeclaredSettingRows.h"
#include "config/GlobalSettings.h"

namespace {

std::vector<DeclaredRow> hitV5Table() {
  // clang-format off
  return {
      {"v5-test-mode-enable", &HitV5Config::HIT_V5_TEST_MODE_ENABLED, "bool", "false", "true", "-",
       {"kavrin.quenta.agent.v5.test.mode"}, "Enables HitV5 test mode"},
      {"v5-max-encoding-slots", &HitV5Config::MAX_ENCODING_SLOTS, "int", "5", "-", "-",
       {"kavrin.quenta.concurrency.level"}, "Sets the max encoding slots"},
      {"v5-cart-amounts", &HitV5Config::CART_AMOUNTS, "string", "100,50,100,100,100,100,100", "-", "-",
       {"kavrin.quenta.v5.cart.amounts"},
       "Cart amounts. Expected format: $0,$1,...$N. $0 represnting number of totoal locals allowed, "
       "\t\t\t$1 number of locals per frame, "
       "\t\t\t$2-$N representing number of objects for recusionLevels 0-(N-2), respectively. "
       "\t\t\tTo have no limit, use -1. Example: -1,50,-1,100,100,100,100"},
      {"v5-log-performance", &HitV5Config::LOG_BENCHMARK, "bool", "false", "true", "-",
       {"kavrin.quenta.log.benchmark"}, "log elapsed time"},
      {"v5-queue-max-size", &HitV5Config::QUEUE_MAX_SIZE, "unsigned int", "5000", "-", "-",
       {"kavrin.quenta.v5.queue.max.size"}, "Sets the max size of the queue in HitV5Sender"},
      {"v5-pending-hit-timeout", &HitV5Config::PENDING_HIT_TIMEOUT, "long long", "5000", "-", "-",
       {"kavrin.quenta.v5.pending.hit.timeout"},
       "timeout before background thread removes pending hits (in millis)"},
  };
  // clang-format on
}

class HitV5ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalSettings::instance().reset();
    HitV5Config::registerSettings();
  }
  void TearDown() override { GlobalSettings::instance().reset(); }
  static void load(const GlobalSettings::KeyMap& map) {
    GlobalSettings::instance().loadSettings(map, GlobalSettings::PROPERTIES_LEVEL);
  }
};

}  // namespace

TEST_F(HitV5ConfigTest, DeclarationsEqualTheTable) {
  expectDeclared(hitV5Table(), "hitv5", 5, 5);
  EXPECT_EQ(countByType(hitV5Table()),
            (std::map<std::string, int>{
                {"bool", 2}, {"int", 1}, {"string", 1}, {"unsigned int", 1}, {"long long", 1}}));
  for (const DeclaredRow& row : hitV5Table()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readAsText(row), normalized(row, row.defaultValue));
  }
}

TEST_F(HitV5ConfigTest, KeysSetTheSettingsAndBooleansTakeTheirSetAction) {
  load({{"kavrin.quenta.agent.v5.test.mode", ""},
        {"kavrin.quenta.log.benchmark", ""},
        {"kavrin.quenta.concurrency.level", "3"},
        {"kavrin.quenta.v5.cart.amounts", "-1,50,-1"},
        {"kavrin.quenta.v5.queue.max.size", "2"},
        {"kavrin.quenta.v5.pending.hit.timeout", "8000000000"}});
  EXPECT_TRUE(GlobalSettings::find<bool>(HitV5Config::HIT_V5_TEST_MODE_ENABLED));
  EXPECT_TRUE(GlobalSettings::find<bool>(HitV5Config::LOG_BENCHMARK));
  EXPECT_EQ(GlobalSettings::find<int>(HitV5Config::MAX_ENCODING_SLOTS), 3);
  EXPECT_EQ(GlobalSettings::find<std::string>(HitV5Config::CART_AMOUNTS), "-1,50,-1");
  EXPECT_EQ(GlobalSettings::find<unsigned int>(HitV5Config::QUEUE_MAX_SIZE), 2u);
  EXPECT_EQ(GlobalSettings::find<long long>(HitV5Config::PENDING_HIT_TIMEOUT), 8000000000LL);
}

// Every application object declares the settings in its constructor; a
// second one in the same process must not lose the ids (a refused
// declaration would answer -1 and every reader the type's zero).
TEST_F(HitV5ConfigTest, DeclaringAgainKeepsTheIdsAndValues) {
  load({{"kavrin.quenta.v5.queue.max.size", "2"}});
  std::vector<int32_t> before;
  for (const DeclaredRow& row : hitV5Table()) before.push_back(*row.id);
  HitV5Config::registerSettings();
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(*hitV5Table()[i].id, before[i]) << hitV5Table()[i].name;
  EXPECT_EQ(GlobalSettings::find<unsigned int>(HitV5Config::QUEUE_MAX_SIZE), 2u);
  expectDeclared(hitV5Table(), "hitv5", 5, 5);
}
