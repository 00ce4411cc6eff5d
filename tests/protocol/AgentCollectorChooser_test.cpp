// Which collector endpoints the agent tries, in which order.
#include "protocol/transport/AgentCollectorChooser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/AgentConfigurations.h"
#include "config/AgentLogLines.h"
#include "platform/LogCapture.h"

namespace {

// The warning is compared whole with this text, so a changed word or space fails the rows that
// expect it. The pieces join without a separator, which is why the first two end in a space.
const char* const kNothingConfigured =
    "No remote configuration found. Please use 'collector.url' to specify them. Using default "
    "(localhost:6070) "
    "for now";

// One row of the table below. The name becomes the test's suffix, so it must be unique and hold
// only letters, digits and underscores, as GoogleTest requires.
struct ChooserCase {
  const char* name;
  std::map<std::string, std::string> configuration;
  std::vector<std::string> endpoints;  // as a set: the list is shuffled
  bool warned;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChooserCase; failures then show the row's name.
void PrintTo(const ChooserCase& c, std::ostream* out) {
  *out << c.name;
}

class ChooserConfiguration : public ::testing::TestWithParam<ChooserCase> {
 protected:
  // The configuration is shared by the whole process, so it is cleared on both sides of a row:
  // keys left by one would change which source wins in the next.
  void SetUp() override { AgentConfigurations::clear(); }
  void TearDown() override { AgentConfigurations::clear(); }
  TestApplicationServices services_{"ChooserTest"};
};

// Works on its own copy and keeps duplicates and empty strings, so a lost or doubled endpoint
// still shows while the shuffled order does not matter.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace

TEST_P(ChooserConfiguration, ReadsTheEndpointsOnce) {
  const ChooserCase& c = GetParam();
  AgentConfigurations::fillFromMap(c.configuration, true, "");
  AgentCollectorChooser chooser;
  // Neither expected value, so a grace time that initialize leaves unset fails the last check.
  int64_t graceTime = -1;
  chooser.initialize(graceTime);
  EXPECT_EQ(sorted(chooser.endpoints()), sorted(c.endpoints));
  std::vector<std::string> warnings;
  for (const auto& entry : services_.capture().entries()) {
    if (entry.priority == Poco::Message::PRIO_WARNING) warnings.push_back(agentLogText(entry));
  }
  EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{kNothingConfigured} : std::vector<std::string>{});
  // The 7 repeats the value in the one row that sets this key; a new row with another value needs
  // this line changed. Without the key, 2 is expected.
  EXPECT_EQ(graceTime, c.configuration.count("kavrin.quenta.shutdown.gracetime") ? 7 : 2);
}

// The rows fix the precedence: collector URL, master list, daemon list, unprefixed list, then the
// local default with its warning. An empty value falls through to the next source. The first row
// also expects the URL's trailing slash to be dropped.
INSTANTIATE_TEST_SUITE_P(
    Keys, ChooserConfiguration,
    ::testing::Values(
        ChooserCase{"CollectorUrlWinsOverTheLists",
                    {{"kavrin.quenta.collector.url", "http://one:8080/"},
                     {"kavrin.quenta.daemon.endpoints", "a:1,b:2"},
                     {"kavrin.quenta.shutdown.gracetime", "7"}},
                    {"http://one:8080"},
                    false},
        ChooserCase{
            "EmptyMasterListFallsToDaemonList",
            {{"kavrin.quenta.master.endpoints", ""}, {"kavrin.quenta.daemon.endpoints", "a:1,b:2,c:3"}},
            {"a:1", "b:2", "c:3"},
            false},
        ChooserCase{"MasterListBeforeDaemonList",
                    {{"kavrin.quenta.master.endpoints", "m:1"}, {"kavrin.quenta.daemon.endpoints", "d:1"}},
                    {"m:1"},
                    false},
        ChooserCase{"UnprefixedListWhenBothPrefixedAreEmpty",
                    {{"kavrin.quenta.master.endpoints", ""},
                     {"kavrin.quenta.daemon.endpoints", ""},
                     {"masterEndpoints", "x:1,y:2"}},
                    {"x:1", "y:2"},
                    false},
        ChooserCase{"UnprefixedListIgnoredWhenAPrefixedOneIsSet",
                    {{"kavrin.quenta.daemon.endpoints", "d:1"}, {"masterEndpoints", "x:1"}},
                    {"d:1"},
                    false},
        ChooserCase{
            "EmptyEntriesStay", {{"kavrin.quenta.daemon.endpoints", "a:1,,b:2"}}, {"a:1", "", "b:2"}, false},
        ChooserCase{"NothingConfiguredGivesTheLocalDefault", {}, {"localhost:6070"}, true},
        ChooserCase{"EmptyCollectorUrlCountsAsAbsent",
                    {{"kavrin.quenta.collector.url", ""}},
                    {"localhost:6070"},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentCollectorChooser, FailuresWalkTheShuffledListAndWrap) {
  AgentCollectorChooser chooser;
  ASSERT_TRUE(chooser.initMultiEndpoints("a:1,b:2,c:3"));
  // The order is read back after the shuffle, since the order in the string says nothing about
  // which endpoint comes first.
  const std::vector<std::string> order = chooser.endpoints();
  ASSERT_EQ(order.size(), 3u);
  std::vector<std::string> tried;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string endpoint;
    ASSERT_TRUE(chooser.getEndpoint(endpoint));
    tried.push_back(endpoint);
    // Only a reported failure moves on: five reads with four failures between them give positions
    // 0, 1, 2, 0, 1.
    if (attempt < 4) chooser.connectionFailedWithCurrentEndpoint();
  }
  EXPECT_EQ(tried, (std::vector<std::string>{order[0], order[1], order[2], order[0], order[1]}));
}

TEST(AgentCollectorChooser, ShuffleOrderVariesBetweenChoosers) {
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 20; ++i) {
    AgentCollectorChooser chooser;
    chooser.initMultiEndpoints("a,b,c,d,e,f,g,h");
    EXPECT_EQ(chooser.endpoints().size(), 8u);
    // The set merges equal orders, so a size of 1 means that all twenty choosers agreed.
    orders.insert(chooser.endpoints());
  }
  // Twenty equal orders out of 40320 would mean no shuffle at all.
  EXPECT_GT(orders.size(), 1u);
}

TEST(AgentCollectorChooser, ToStringEndsWithASpaceAndEmptyListHasNoEndpoint) {
  AgentCollectorChooser one;
  EXPECT_TRUE(one.initEndpoints("first:1"));
  EXPECT_EQ(one.toString(), "first:1 ");
  AgentCollectorChooser two;
  // With an empty first argument the list in the second is used, and its shuffled order is what
  // toString must follow.
  EXPECT_TRUE(two.initEndpoints("", "p,q"));
  const auto& order = two.endpoints();
  EXPECT_EQ(two.toString(), order[0] + " " + order[1] + " ");

  AgentCollectorChooser none;
  EXPECT_FALSE(none.initEndpoints(""));
  EXPECT_FALSE(none.initMultiEndpoints(""));
  // A preset value shows that a failed getEndpoint leaves its argument alone.
  std::string out = "unchanged";
  EXPECT_FALSE(none.getEndpoint(out));
  EXPECT_EQ(out, "unchanged");
  none.connectionFailedWithCurrentEndpoint();  // nothing to move
  EXPECT_EQ(none.toString(), "");
}
