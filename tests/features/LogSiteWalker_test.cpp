// The log-site walker on compiled classes read without a JVM: which call a
// location names, and the locations that name none.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "features/LogFaceInvInsnWalker.h"
#include "instrumentation/BlituTestSupport.h"

namespace {

blitu_test::Bytes logSitesClass() {
  std::ifstream in(std::string(OSTREL_LOGSITE_CLASSES) + "/ostrel/logsites/LogSites.class", std::ios::binary);
  return blitu_test::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The offsets of the method's invokestatic instructions, in code order.
std::vector<long> staticCalls(const Code& code) {
  std::vector<long> out;
  for (long at : blitu_test::offsetsOf(code))
    if (code.code[static_cast<size_t>(at)] == 0xB8) out.push_back(at);
  return out;
}

class LogSiteWalkerTest : public blitu_test::RozSettingsTest {};

}  // namespace

TEST_F(LogSiteWalkerTest, ACallIsNamedWithItsOrdinalAmongTheCallsOfItsMethod) {
  blitu_test::ParsedClass parsed(logSitesClass());
  ASSERT_TRUE(parsed.ok());
  const Code* code = parsed.code("threeWarnings");
  ASSERT_NE(code, nullptr);
  const std::vector<long> calls = staticCalls(*code);
  ASSERT_EQ(calls.size(), 4u);
  const std::string warn = "ostrel/logsites/LogSites.warn(Ljava/lang/String;)V";
  const struct {
    size_t call;
    std::string invocation;
    int count;
  } cases[] = {
      {0, warn, 1},
      {1, "ostrel/logsites/LogSites.info(Ljava/lang/String;)V", 1},
      {2, warn, 2},
      {3, warn, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    LogFaceInvInsnWalker walker(static_cast<int>(calls[c.call]));
    ASSERT_TRUE(walker.work(parsed.view(code, false)));
    EXPECT_EQ(walker.getMethodInvocation(), c.invocation);
    EXPECT_EQ(walker.getInvocationCount(), c.count);
  }
}

TEST_F(LogSiteWalkerTest, ALocationWithoutACallOrOutsideTheCodeNamesNothing) {
  blitu_test::ParsedClass parsed(logSitesClass());
  ASSERT_TRUE(parsed.ok());
  const Code* code = parsed.code("oneWarning");
  ASSERT_NE(code, nullptr);
  const std::vector<long> calls = staticCalls(*code);
  ASSERT_EQ(calls.size(), 1u);
  // getstatic (a field reference) at 0; inside the call's operands; past
  // the end of the code.
  ASSERT_EQ(code->code[0], 0xB2);
  for (int location : {0, static_cast<int>(calls[0]) + 1, static_cast<int>(code->code.size()) + 5, -1}) {
    SCOPED_TRACE(location);
    LogFaceInvInsnWalker walker(location);
    EXPECT_FALSE(walker.work(parsed.view(code, false)));
    EXPECT_EQ(walker.getInvocationCount(), 0);
  }
  LogFaceInvInsnWalker found(static_cast<int>(calls[0]));
  EXPECT_TRUE(found.work(parsed.view(code, false)));
  // Without the class's constant pool nothing is named.
  BLITUMethodCode noPool = parsed.view(code, false);
  noPool.pool = nullptr;
  LogFaceInvInsnWalker poolless(static_cast<int>(calls[0]));
  EXPECT_FALSE(poolless.work(noPool));
}
