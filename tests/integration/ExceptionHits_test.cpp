// Exception hits end to end: fixtures.ExceptionHits throws and catches in
// several shapes under the agent (through the loader), and the hits that
// reach the test collector at "/agent/hv5" are read back: the exception
// header, the frames with their instruction indexes (compared with the
// fixture's class file as javap lists it), the catch frame, the locals of
// the user frames with their values, and the short link in the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "ChildProcess.h"
#include "JavaLauncher.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/HitPrinter.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace exception_hits_test {

const char kIdentity[] = "token=test-token,application.name=hits-app,env.id=env-1,deployment.name=1.0";
const char kFixture[] = "fixtures/ExceptionHits";
// User code is the fixtures package only: libcode and scala are libraries.
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";

// The instruction indexes of a method's instructions as javap lists them:
// ordinal -> "opcode operands".
std::vector<std::string> instructions(const std::string& javap, const std::string& method) {
  std::vector<std::string> out;
  std::istringstream in(javap);
  std::string line;
  bool inMethod = false;
  bool inCode = false;
  static const std::regex insn("^\\s+\\d+: (.*)$");
  while (std::getline(in, line)) {
    if (!inMethod) {
      inMethod = line.find(" " + method + "(") != std::string::npos && line.find(";") == line.size() - 1;
      continue;
    }
    if (line.find("Code:") != std::string::npos) {
      inCode = true;
      continue;
    }
    std::smatch m;
    if (inCode && std::regex_match(line, m, insn)) {
      out.push_back(m[1]);
    } else if (inCode && !out.empty()) {
      break;
    }
  }
  return out;
}

// The ordinal of the first instruction of method that contains text; -1.
int indexOf(const std::string& javap, const std::string& method, const std::string& text) {
  const std::vector<std::string> list = instructions(javap, method);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

std::string javapOf(const std::string& cls) {
  ChildResult run = runChild({javaHome() + "/bin/javap", "-c", "-p", "-cp", fixtureClasses(), cls},
                             std::chrono::seconds(60));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

struct Hit {
  HitV5::PHitV5 message;
  std::vector<std::string> printed;
  std::string text() const {
    std::string all;
    for (const std::string& l : printed) all += l + "\n";
    return all;
  }
};

// The exception hits of one exception class, in arrival order.
std::vector<Hit> hitsOf(const TestCollector::Collector& collector, const std::string& exceptionName) {
  std::vector<Hit> out;
  for (const auto& request : collector.requests("/agent/hv5")) {
    HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    const auto& header = hit.public_metadata().hit_header().exception_header();
    if (header.exception_name() != exceptionName) continue;
    out.push_back({hit, TestCollector::HitPrinter::describe(hit)});
  }
  return out;
}

class ExceptionHits : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override { collector.stop(); }

  ChildResult run(AgentInstallation& install, const std::string& extraOptions,
                  const std::vector<std::string>& fixtureArgs = {}) {
    // The short link in messages is on; the recording location is taken as
    // the agent itself changed the methods (the stand-in Java side does no
    // content search of its own).
    std::vector<std::string> args = {
        "-Xshare:off",
        "-XX:-UseTypeSpeculation",
        "-Dkavrin.quenta.etl=true",
        "-Dkavrin.quenta.no.double.agent=true",
        "-Dkavrin.quenta.disable.boot.time=true",
        agentPathOption(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity +
                                              ",log.limit=-1" + extraOptions),
        "-Xcheck:jni",
        "-cp",
        fixtureClasses(),
        "fixtures.ExceptionHits"};
    args.insert(args.end(), fixtureArgs.begin(), fixtureArgs.end());
    return runJava(args, install.environment(), std::chrono::seconds(120));
  }

  // The checks both routes share, on the hits of one run.
  void checkEveryRunsHits(const ChildResult& result);

  TestCollector::Collector collector;
};

// Checks shared by both routes on the hits of one run.
void checkCaughtHit(const TestCollector::Collector& collector, const ChildResult& run,
                    const std::string& javap) {
  // The first throw is recorded (a second one at the same place may be);
  // each throw gives one hit, as caught.
  std::vector<Hit> hits = hitsOf(collector, "java/lang/IllegalStateException");
  ASSERT_GE(hits.size(), 1u);
  ASSERT_LE(hits.size(), 2u);
  for (const Hit& each : hits) {
    EXPECT_TRUE(each.message.public_metadata().hit_header().exception_header().is_caught()) << each.text();
  }
  const Hit& hit = hits[0];
  SCOPED_TRACE(hit.text());
  const auto& meta = hit.message.public_metadata();
  const auto& header = meta.hit_header().exception_header();
  EXPECT_TRUE(header.is_caught());
  EXPECT_FALSE(header.is_swallowed());
  EXPECT_FALSE(header.is_caught_by_3rd_party());
  // The application sees the short link in the message, once, in both
  // rounds; the recorded message is without it.
  EXPECT_EQ(header.exception_detail_message(), "boom 42 13");
  std::smatch link;
  static const std::regex linked("^EH message (\\d) boom 42 13 \\[ (\\S+) \\]$");
  for (const std::string& line : linesStartingWith(run.out, "EH message ")) {
    EXPECT_TRUE(std::regex_match(line, link, linked)) << line;
    EXPECT_EQ(countOf(line, "[ "), 1u) << line;
  }
  EXPECT_EQ(linesStartingWith(run.out, "EH message ").size(), 2u);

  ASSERT_EQ(meta.thread_list().threads_size(), 1);
  const auto& stack = meta.thread_list().threads(0).stack();
  ASSERT_GE(stack.frames_size(), 3);
  struct FrameRow {
    const char* method;
    const char* insn;
  };
  const FrameRow rows[] = {
      {"failDeep", "athrow"}, {"caughtWithLocals", "Method failDeep:"}, {"main", "Method caughtWithLocals:"}};
  for (int i = 0; i < 3; ++i) {
    const auto& frame = stack.frames(i);
    EXPECT_EQ(frame.class_name(), kFixture) << i;
    EXPECT_EQ(frame.method_name(), rows[i].method) << i;
    const int expected = indexOf(javap, rows[i].method, rows[i].insn);
    EXPECT_GE(expected, 0) << rows[i].method;
    EXPECT_EQ(frame.instruction_index(), expected) << rows[i].method;
  }
  EXPECT_EQ(stack.catch_frame_index(), 1);
  EXPECT_EQ(stack.frames(1).frame_flags().type(), HitV5::CATCH_FRAME);
  EXPECT_NE(stack.frames(0).frame_flags().type(), HitV5::CATCH_FRAME);

  // Locals of the user frames, with their values.
  const std::string text = hit.text();
  for (const char* local :
       {"    what = \"hello locals\"", "    n = 42", "    inner = \"hello locals!\"", "    count = 42",
        "    big = 1234567890123", "    ratio = 2.5", "    flag = true", "    name = \"hello locals\"",
        "    point = fixtures/ExceptionHits$Point{x=3, y=4, label=\"corner\"}",
        "    numbers = [I{actual_size=3, array=[7, 8, 9]", "    round = 0"}) {
    EXPECT_THAT(text, HasSubstr(local)) << local;
  }
}

// Exceptions the JVM raises itself, with no throw instruction in the code:
// one hit each, as caught in the method that raised them, thrown at the
// instruction that failed.
void checkJvmRaisedHits(const TestCollector::Collector& collector, const std::string& javap) {
  const struct {
    const char* exception;
    const char* insn;
  } rows[] = {{"java/lang/ArithmeticException", "idiv"}, {"java/lang/NullPointerException", "getfield"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exception);
    std::vector<Hit> hits = hitsOf(collector, row.exception);
    ASSERT_EQ(hits.size(), 1u);
    SCOPED_TRACE(hits[0].text());
    const auto& meta = hits[0].message.public_metadata();
    EXPECT_TRUE(meta.hit_header().exception_header().is_caught());
    ASSERT_EQ(meta.thread_list().threads_size(), 1);
    const auto& stack = meta.thread_list().threads(0).stack();
    ASSERT_GE(stack.frames_size(), 2);
    EXPECT_EQ(stack.frames(0).class_name(), kFixture);
    EXPECT_EQ(stack.frames(0).method_name(), "jvmRaised");
    const int expected = indexOf(javap, "jvmRaised", row.insn);
    EXPECT_GE(expected, 0);
    EXPECT_EQ(stack.frames(0).instruction_index(), expected);
    EXPECT_EQ(stack.frames(1).method_name(), "main");
    EXPECT_EQ(stack.catch_frame_index(), 0);
  }
}

// What both routes must give: the caught hit with its locals, a swallowed
// catch, no hit for the library's own catch nor for the ignored throwable,
// and the exceptions the JVM raises itself.
void ExceptionHits::checkEveryRunsHits(const ChildResult& result) {
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "EH done"));
  EXPECT_THAT(result.err, Not(HasSubstr("WARNING")));
  EXPECT_EQ(collector.undecodableCount(), 0u);
  const std::string javap = javapOf("fixtures.ExceptionHits");
  checkCaughtHit(collector, result, javap);
  // A catch block that ignores its exception.
  std::vector<Hit> swallowed = hitsOf(collector, "java/lang/UnsupportedOperationException");
  ASSERT_EQ(swallowed.size(), 1u);
  EXPECT_TRUE(swallowed[0].message.public_metadata().hit_header().exception_header().is_swallowed());
  EXPECT_TRUE(hasLine(result.out, "EH library -1"));
  EXPECT_TRUE(hitsOf(collector, "java/lang/IllegalArgumentException").empty());
  // A subclass of an ignored control-flow throwable.
  EXPECT_TRUE(hasLine(result.out, "EH ignored scala return"));
  EXPECT_TRUE(hitsOf(collector, "fixtures/ExceptionHits$ScalaReturn").empty());
  // No throw instruction reports these: with the capture engine on, the end
  // of the exception's own constructor does, when no code of the thread is
  // constructing it.
  checkJvmRaisedHits(collector, javap);
}

// With the capture engine off the JVMTI exception event reports each throw
// with its catch site.
TEST_F(ExceptionHits, ThroughTheJvmtiExceptionEvent) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result = run(install, ",roz=false");
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE("stdout:\n" + result.out + "\nstderr:\n" + result.err + "\nagent log:\n" + log);
  // Caught inside library code before it reached a user frame: the library
  // method is not a user frame, so the relevant-frame search stops there.
  checkEveryRunsHits(result);
}

// With the capture engine on, the inserted throw hook reports the throw
// without its catch site: the hit is parked and completed at the catch.
// Parked hits that no catch site completes are freed: when their thread
// ends, and after the (shortened) time-out on a thread that lives on.
TEST_F(ExceptionHits, ThroughTheCaptureEngine) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result = run(install, ",v5.pending.hit.timeout=300", {"parked", "3000"});
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE("stdout:\n" + result.out + "\nstderr:\n" + result.err + "\nagent log:\n" + log);
  // Thrown and caught inside library code (rewritten, but outside the user
  // filter) while the hit's relevant frame, main below it, still runs:
  // parked at the throw, then reverted at the library's catch block.
  checkEveryRunsHits(result);

  // Never completed: no hit for either; the slot of the thread that ended at
  // once was freed with the thread, the other one by the worker after the
  // time-out while its thread still lived (and that thread's end then found
  // nothing left to free).
  // (The application saw the short link in the message at the throw.)
  EXPECT_EQ(linesStartingWith(result.out, "EH eh-escaping escaping").size(), 1u);
  EXPECT_EQ(linesStartingWith(result.out, "EH eh-outliving outlived").size(), 1u);
  for (const char* never :
       {"fixtures/ExceptionHits$EscapingFailure", "fixtures/ExceptionHits$OutlivedFailure"}) {
    std::vector<Hit> hits = hitsOf(collector, never);
    EXPECT_TRUE(hits.empty()) << never << "\n" << (hits.empty() ? "" : hits[0].text());
  }
  EXPECT_EQ(countOf(log, "the hit was never caught and thread is now stopping"), 1u);
  EXPECT_EQ(countOf(log, "deleted by background-thread: 1"), 1u);
  EXPECT_THAT(log, HasSubstr("erase failed. This probably means a background thread already deleted it"));
}

}  // namespace exception_hits_test
