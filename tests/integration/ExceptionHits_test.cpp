// Exception hits end to end: fixtures.ExceptionHits throws and catches in
// several shapes under the agent (through the loader), and the hits that
// reach the test collector at "/agent/hv5" are read back: the exception
// header, the frames with their instruction indexes (compared with the
// fixture's class file as javap lists it), the catch frame, the locals of
// the user frames with their values, and the short link in the message.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "ChildProcess.h"
#include "HitSnapshot.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "platform/Murmur3StringHash.h"
#include "platform/StringHasher.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Stats.pb.h"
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
                             std::chrono::seconds(180));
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

// The process's class-dump folder ("roz-classes" + pid) in the user cache.
std::string dumpFolderOf(const AgentInstallation& install) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(install.home) / ".kavrin" / "cache", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("roz-classes", 0) == 0) return name;
  }
  return "no-dump-folder";
}

class ExceptionHits : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override { collector.stop(); }

  ChildResult run(AgentInstallation& install, const std::string& extraOptions,
                  const std::vector<std::string>& fixtureArgs = {}) {
    return runProgram(install, extraOptions, "fixtures.ExceptionHits", fixtureArgs);
  }

  ChildResult runProgram(AgentInstallation& install, const std::string& extraOptions,
                         const std::string& program, const std::vector<std::string>& fixtureArgs,
                         const std::vector<std::string>& properties = {}) {
    // The short link in messages is on; the recording location is taken as
    // the agent itself changed the methods (no other agent's code to search
    // past).
    return runJava(JvmArgs(program)
                       .options({"-Dkavrin.quenta.etl=true", "-Dkavrin.quenta.no.double.agent=true",
                                 "-Dkavrin.quenta.disable.boot.time=true"})
                       .options(properties)
                       .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity +
                                                    ",log.limit=-1" + extraOptions)
                       .checkJni()
                       .args(fixtureArgs),
                   install.environment(), std::chrono::seconds(240));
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
  } rows[] = {{"java/lang/ArithmeticException", "idiv"},
              {"java/lang/NullPointerException", "getfield"},
              {"java/lang/ArrayIndexOutOfBoundsException", "iaload"}};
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

// Each exception key's hits are counted in the statistics reports at
// "/agent/sdc", every throw once, summed over the reports (each report takes
// its counts and zeroes them): with the capture engine on from the counts
// the Java side keeps per hash key, off from the agent's own.
void checkHitCounts(const TestCollector::Collector& collector) {
  const struct {
    const char* exception;
    long long throws;
  } rows[] = {{"java/lang/IllegalStateException", 2},
              {"java/lang/ArithmeticException", 1},
              {"java/lang/NullPointerException", 1},
              {"java/lang/ArrayIndexOutOfBoundsException", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exception);
    std::vector<Hit> hits = hitsOf(collector, row.exception);
    ASSERT_FALSE(hits.empty());
    const Key::PRequestKeyV5& key = hits[0].message.public_metadata().request_key();
    long long total = 0;
    long long handled = 0;
    for (const auto& request : collector.requests("/agent/sdc")) {
      const Stats::PAgentStats report = request.bodyAs<Stats::PAgentStats>();
      for (const auto& entry : report.minimized_stats().minimized_request_stats()) {
        if (!google::protobuf::util::MessageDifferencer::Equals(entry.request_key(), key)) continue;
        total += entry.total_hit_count();
        handled = std::max<long long>(handled, entry.handled_hit_count());
      }
    }
    EXPECT_EQ(total, row.throws);
    EXPECT_GE(handled, 1);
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
  checkHitCounts(collector);
}

// With the capture engine off the JVMTI exception event reports each throw
// with its catch site.
TEST_F(ExceptionHits, ThroughTheJvmtiExceptionEvent) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result = run(install, ",roz=false");
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(result, log));
  // Caught inside library code before it reached a user frame: the library
  // method is not a user frame, so the relevant-frame search stops there.
  checkEveryRunsHits(result);
}

// With the capture engine on, the inserted throw hook reports the throw
// without its catch site: the hit is parked and completed at the catch, or
// as not caught when the exception ends its thread. Parked hits that
// nothing completes are freed: when their thread ends, and after the
// (shortened) time-out on a thread that lives on.
TEST_F(ExceptionHits, ThroughTheCaptureEngine) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result = run(install, ",v5.pending.hit.timeout=300", {"parked", install.logsDir(), "120000"});
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(result, log));
  // Thrown and caught inside library code (rewritten, but outside the user
  // filter) while the hit's relevant frame, main below it, still runs:
  // parked at the throw, then reverted at the library's catch block.
  checkEveryRunsHits(result);

  // The exception that ended its thread was sent, as not caught, when the
  // thread dispatched it; the one its handler threw after that, and the one
  // caught where no catch block reports it, never were: the first slot was
  // freed with its thread, the other one by the worker after the time-out
  // while its thread still lived (and that thread's end then found nothing
  // left to free).
  EXPECT_EQ(linesStartingWith(result.out, "EH eh-escaping escaping").size(), 1u);
  EXPECT_EQ(linesStartingWith(result.out, "EH eh-outliving outlived").size(), 1u);
  EXPECT_THAT(result.err, HasSubstr("HandlerFailure thrown from the UncaughtExceptionHandler"));
  std::vector<Hit> escaped = hitsOf(collector, "fixtures/ExceptionHits$EscapingFailure");
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_FALSE(escaped[0].message.public_metadata().hit_header().exception_header().is_caught())
      << escaped[0].text();
  for (const char* never :
       {"fixtures/ExceptionHits$HandlerFailure", "fixtures/ExceptionHits$OutlivedFailure"}) {
    std::vector<Hit> hits = hitsOf(collector, never);
    EXPECT_TRUE(hits.empty()) << never << "\n" << (hits.empty() ? "" : hits[0].text());
  }
  EXPECT_EQ(countOf(log, "the hit was never caught and thread is now stopping"), 1u);
  EXPECT_EQ(countOf(log, "deleted by background-thread: 1"), 1u);
  EXPECT_THAT(log, HasSubstr("erase failed. This probably means a background thread already deleted it"));
}

// The capture engine's switches on what an exception hit holds and whether
// a throw is recorded at all: without locals the hit keeps its frames, whose
// flags say that none of their locals was recorded; without the exception
// callback, or without its hooks in the code, no throw reaches the agent.
TEST_F(ExceptionHits, TheCaptureEnginesSwitchesOnLocalsAndTheCallback) {
  const struct {
    const char* options;
    bool hits;
  } cases[] = {
      {",roz.no.locals=true", true},
      {",roz.empty.frames=true", true},
      {",roz.no.ex.callback=true", false},
      {",roz.no.ex.callback.inst=true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    collector.clearRequests();
    AgentInstallation install(true, {{"filters.yaml", kFilters}});
    ChildResult result = run(install, c.options);
    ASSERT_FALSE(result.timedOut);
    SCOPED_TRACE(runTrace(result, install.agentLog()));
    EXPECT_TRUE(hasLine(result.out, "EH done"));
    const std::vector<Hit> hits = hitsOf(collector, "java/lang/IllegalStateException");
    if (!c.hits) {
      EXPECT_TRUE(hits.empty()) << hits.front().text();
      EXPECT_TRUE(collector.requests("/agent/hv5").empty());
      continue;
    }
    ASSERT_FALSE(hits.empty());
    const Hit& hit = hits.front();
    SCOPED_TRACE(hit.text());
    const auto& stack = hit.message.public_metadata().thread_list().threads(0).stack();
    ASSERT_GE(stack.frames_size(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(stack.frames(i).class_name(), kFixture) << i;
      EXPECT_EQ(stack.frames(i).frame_flags().locals_recorded_state(), HitV5::NONE) << i;
    }
    for (const char* local : {"    n = 42", "    what = \"hello locals\"", "    count = 42", "    round = 0"})
      EXPECT_THAT(hit.text(), Not(HasSubstr(local))) << local;
  }
}

// How many throws of one exception object the agent handles: each rethrow
// of it counts, up to the configured most (10 unless set; 0 for no limit).
TEST_F(ExceptionHits, ThrowsOfOneExceptionObjectAreHandledUpToTheConfiguredMost) {
  const struct {
    const char* options;
    const char* handled;
  } cases[] = {
      {"", "RT handled 10"},
      {",roz.max.throwable.native.calls=3", "RT handled 3"},
      {",roz.max.throwable.native.calls=0", "RT handled 12"},
      {",roz.no.ex.callback=true", "RT handled 0"},
      {",roz.no.ex.callback.inst=true", "RT handled 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    AgentInstallation install(true, {{"filters.yaml", kFilters}});
    ChildResult result = runProgram(install, c.options, "fixtures.Rethrown", {});
    ASSERT_FALSE(result.timedOut);
    SCOPED_TRACE(runTrace(result, install.agentLog()));
    EXPECT_TRUE(hasLine(result.out, "RT done"));
    EXPECT_TRUE(hasLine(result.out, c.handled));
  }
}

// An exception that ends its thread: one hit each for the worker thread's
// and the main thread's, as not caught, at the throw site with its locals.
// The main thread's arrives although the JVM exits right after it.
void checkUncaughtHits(const TestCollector::Collector& collector, const ChildResult& result) {
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(hasLine(result.out, "UC worker ended"));
  EXPECT_FALSE(hasLine(result.out, "UC done"));
  EXPECT_THAT(result.err, HasSubstr("Exception in thread \"uc-worker\" java.lang.IllegalStateException"));
  EXPECT_THAT(result.err, HasSubstr("Exception in thread \"main\" java.lang.UnsupportedOperationException"));
  EXPECT_THAT(result.err, Not(HasSubstr("WARNING")));
  EXPECT_EQ(collector.undecodableCount(), 0u);
  const std::string javap = javapOf("fixtures.Uncaught");
  const struct {
    const char* exception;
    const char* message;
    const char* method;
    const char* caller;
    std::vector<const char*> locals;
  } rows[] = {{"java/lang/IllegalStateException",
               "cannot ship order-17 after 3 at 16",
               "ship",
               "run",
               {"    order = \"order-17\"", "    attempts = 3", "    stage = \"packing order-17\""}},
              {"java/lang/UnsupportedOperationException",
               "cannot settle ledger 1 1234567",
               "settle",
               "main",
               {"    count = 1", "    book = \"ledger\"", "    total = 1234567"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exception);
    std::vector<Hit> hits = hitsOf(collector, row.exception);
    ASSERT_EQ(hits.size(), 1u);
    const Hit& hit = hits[0];
    SCOPED_TRACE(hit.text());
    const auto& meta = hit.message.public_metadata();
    const auto& header = meta.hit_header().exception_header();
    EXPECT_FALSE(header.is_caught());
    EXPECT_FALSE(header.is_caught_by_3rd_party());
    EXPECT_FALSE(header.is_swallowed());
    EXPECT_EQ(header.exception_detail_message(), row.message);
    ASSERT_EQ(meta.thread_list().threads_size(), 1);
    const auto& stack = meta.thread_list().threads(0).stack();
    ASSERT_GE(stack.frames_size(), 2);
    EXPECT_EQ(stack.frames(0).class_name(), "fixtures/Uncaught");
    EXPECT_EQ(stack.frames(0).method_name(), row.method);
    const int athrow = indexOf(javap, row.method, "athrow");
    EXPECT_GE(athrow, 0);
    EXPECT_EQ(stack.frames(0).instruction_index(), athrow);
    EXPECT_EQ(stack.frames(1).method_name(), row.caller);
    // No catch frame: -1 from the parked hit's completion, left out by the
    // encoder when the JVMTI event gave no catch site.
    EXPECT_TRUE(!stack.has_catch_frame_index() || stack.catch_frame_index() == -1)
        << stack.catch_frame_index();
    for (int i = 0; i < stack.frames_size(); ++i) {
      EXPECT_NE(stack.frames(i).frame_flags().type(), HitV5::CATCH_FRAME) << i;
    }
    for (const char* local : row.locals) EXPECT_THAT(hit.text(), HasSubstr(local)) << local;
  }
}

// The context call at the entry of a rewritten method, as javap lists the
// class: the call's name and the hash constant pushed before it.
struct ContextEntry {
  std::string call;
  long long hash = 0;
  bool found = false;
};

ContextEntry contextEntryOf(const std::string& javap, const std::string& method) {
  static const std::regex call("invokestatic .*com/dunmere/lorvik/agent/a/zor/f/v2/LTF\\.(\\w+):\\(J\\)V");
  static const std::regex wide("ldc2_w .*// long (-?\\d+)l");
  ContextEntry entry;
  const std::vector<std::string> list = instructions(javap, method);
  for (size_t i = 1; i < list.size(); ++i) {
    std::smatch m;
    if (!std::regex_search(list[i], m, call)) continue;
    entry.call = m[1];
    std::smatch value;
    if (std::regex_search(list[i - 1], value, wide)) {
      entry.hash = std::stoll(value[1]);
      entry.found = true;
    } else if (list[i - 1].rfind("lconst_", 0) == 0) {
      entry.hash = list[i - 1].back() - '0';
      entry.found = true;
    }
    break;
  }
  return entry;
}

// A method's context hash as its rewritten code pushes it: the low half of
// the universal hash of "<class>.<name><descriptor>", widened with its sign.
long long pushedContextHash(const std::string& text) {
  static const StringHasher universal(new Murmur3StringHash(UNIVERSAL_HASH_SEED));
  return static_cast<long long>(static_cast<int32_t>(static_cast<uint32_t>(universal.hash64(text))));
}

// The hit's frames in the application's classes were rewritten with the
// context the calculator gives their methods: static methods and methods of
// a plain class are weak contexts, public instance methods of a concrete
// class strong ones (no entry points are prioritized), each with the low
// half of the universal hash of "<class>.<name><descriptor>", widened.
void checkContextsOfFrames(const TestCollector::Collector& collector, const std::filesystem::path& dumps) {
  const struct {
    const char* method;
    const char* call;
  } kinds[] = {{"ship", "uwctx"}, {"settle", "uwctx"}, {"main", "uwctx"}, {"run", "uctx"}};
  std::map<std::string, std::string> javaps;
  int checked = 0;
  for (const char* exception :
       {"java/lang/IllegalStateException", "java/lang/UnsupportedOperationException"}) {
    for (const Hit& hit : hitsOf(collector, exception)) {
      for (const auto& frame : hit.message.public_metadata().thread_list().threads(0).stack().frames()) {
        if (frame.class_name().rfind("fixtures/Uncaught", 0) != 0) continue;
        SCOPED_TRACE(frame.class_name() + "." + frame.method_name() + frame.method_desc());
        const std::filesystem::path post = dumps / (frame.class_name() + ".post.class");
        std::string& javap = javaps[frame.class_name()];
        if (javap.empty()) {
          ChildResult run =
              runChild({javaHome() + "/bin/javap", "-c", "-p", post.string()}, std::chrono::seconds(60));
          ASSERT_EQ(run.exitCode, 0) << run.err;
          javap = run.out;
        }
        const ContextEntry entry = contextEntryOf(javap, frame.method_name());
        ASSERT_TRUE(entry.found) << javap;
        std::string expected;
        for (const auto& kind : kinds) {
          if (frame.method_name() == kind.method) expected = kind.call;
        }
        EXPECT_EQ(entry.call, expected);
        EXPECT_EQ(entry.hash,
                  pushedContextHash(frame.class_name() + "." + frame.method_name() + frame.method_desc()));
        ++checked;
      }
    }
  }
  // ship and run on the worker, settle and main on the main thread.
  EXPECT_EQ(checked, 4);
}

// With the capture engine on, the hit parked at the throw is finished when
// the thread dispatches its uncaught exception; no parked hit is left for
// the thread's end to free. The request key's stack hash follows the
// thread's frames (the stack deduplication is on): each frame pushed by a
// rewritten method is matched to its live frame by its frame id, with no
// fall-back to the Java side's backup hash.
TEST_F(ExceptionHits, AnExceptionThatEndsItsThreadThroughTheCaptureEngine) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result =
      runProgram(install, "", "fixtures.Uncaught", {"main"},
                 {"-Dkavrin.quenta.roz.request.dedup.stack=0",
                  "-Dkavrin.quenta.roz.write.classes=fixtures.Uncaught,fixtures.Uncaught$1"});
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(result, log));
  checkUncaughtHits(collector, result);
  EXPECT_EQ(countOf(log, "the hit was never caught and thread is now stopping"), 0u);
  EXPECT_EQ(countOf(log, "Backup method is used"), 0u);
  checkContextsOfFrames(collector, install.home + "/.kavrin/cache/" + dumpFolderOf(install));
  // What the frame calls keep on each thread: per kind the outermost frame's
  // context, and as the backup stack hash the preferred one (strong before
  // weak). The worker's Runnable is a strong context, its thread's main a
  // weak one.
  const std::string run = std::to_string(pushedContextHash("fixtures/Uncaught$1.run()V"));
  const std::string ship = std::to_string(pushedContextHash("fixtures/Uncaught.ship(Ljava/lang/String;I)V"));
  const std::string main = std::to_string(pushedContextHash("fixtures/Uncaught.main([Ljava/lang/String;)V"));
  EXPECT_TRUE(hasLine(result.out, "UC contexts worker " + run + " " + run + " " + ship));
  EXPECT_TRUE(hasLine(result.out, "UC contexts main " + main + " 0 " + main));
}

// With the capture engine off, the JVMTI exception event reports the throw
// with no catch site: the hit is sent at once, as not caught.
TEST_F(ExceptionHits, AnExceptionThatEndsItsThreadThroughTheJvmtiExceptionEvent) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result = runProgram(install, ",roz=false", "fixtures.Uncaught", {"main"});
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(result, log));
  checkUncaughtHits(collector, result);
}

// A call through a lambda: the class the JVM generates for it (a hidden
// class, named "fixtures/LambdaFrames$$Lambda..." with its address after a
// ".") is banned like every generated class, so its frame keeps its place in
// the stack with the banned mark and nothing else; the lambda's body, a
// synthetic method of the application's class, and the frames around it are
// described in full. Both routes give the same frames.
TEST_F(ExceptionHits, ALambdasGeneratedClassKeepsItsPlaceAsABannedFrame) {
  const struct {
    const char* name;
    const char* options;
  } routes[] = {{"capture engine", ""}, {"JVMTI exception event", ",roz=false"}};
  const std::string javap = javapOf("fixtures.LambdaFrames");
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    collector.clearRequests();
    AgentInstallation install(true, {{"filters.yaml", kFilters}});
    ChildResult result = runProgram(install, route.options, "fixtures.LambdaFrames", {});
    ASSERT_FALSE(result.timedOut);
    SCOPED_TRACE(runTrace(result));
    EXPECT_EQ(result.exitCode, 0);
    // The application sees the short link the agent adds to the message.
    EXPECT_EQ(linesStartingWith(result.out, "LF caught no label for parcel-7 [ ").size(), 1u);
    const std::vector<std::string> named =
        linesStartingWith(result.out, "LF lambda class fixtures.LambdaFrames$$Lambda");
    ASSERT_EQ(named.size(), 1u);
    std::vector<Hit> hits = hitsOf(collector, "java/lang/IllegalStateException");
    ASSERT_EQ(hits.size(), 1u);
    SCOPED_TRACE(hits[0].text());
    const auto& stack = hits[0].message.public_metadata().thread_list().threads(0).stack();
    ASSERT_EQ(stack.frames_size(), 4);
    const struct {
      const char* method;
      HitV5::PFrameType type;
      const char* insn;
    } described[] = {{"describe", HitV5::REGULAR_FRAME, "athrow"},
                     {"lambda$main$0", HitV5::SYNTHETIC_FRAME, "Method describe:"},
                     {nullptr, HitV5::REGULAR_FRAME, nullptr},
                     {"main", HitV5::CATCH_FRAME, "InterfaceMethod java/util/function/IntFunction.apply:"}};
    for (int i = 0; i < 4; ++i) {
      const auto& frame = stack.frames(i);
      if (described[i].method == nullptr) {
        EXPECT_TRUE(frame.is_banned()) << i;
        EXPECT_EQ(frame.class_name(), "") << i;
        EXPECT_EQ(frame.method_name(), "") << i;
        continue;
      }
      EXPECT_FALSE(frame.is_banned()) << i;
      EXPECT_EQ(frame.class_name(), "fixtures/LambdaFrames") << i;
      EXPECT_EQ(frame.method_name(), described[i].method) << i;
      EXPECT_EQ(frame.frame_flags().type(), described[i].type) << i;
      EXPECT_EQ(frame.instruction_index(), indexOf(javap, described[i].method, described[i].insn)) << i;
    }
    EXPECT_THAT(hits[0].text(), HasSubstr("  frame 2 (banned class)\n"));
    EXPECT_THAT(hits[0].text(), HasSubstr("    text = \"parcel-7\""));
  }
}

// One method as `javap -c -l -p` lists it: its instructions by bytecode
// index and its local variable table (name -> start and length).
struct MethodListing {
  struct Range {
    int start = 0;
    int length = 0;
  };
  std::map<int, std::string> code;
  std::map<std::string, Range> locals;

  // The bytecode index of the first instruction that contains text; -1.
  int indexOf(const std::string& text) const {
    for (const auto& insn : code) {
      if (insn.second.find(text) != std::string::npos) return insn.first;
    }
    return -1;
  }
};

MethodListing listingOf(const std::string& cls, const std::string& method) {
  ChildResult run = runChild({javaHome() + "/bin/javap", "-c", "-l", "-p", "-cp", fixtureClasses(), cls},
                             std::chrono::seconds(180));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  MethodListing listing;
  std::istringstream in(run.out);
  std::string line;
  bool inMethod = false;
  bool inTable = false;
  static const std::regex insn("^\\s+(\\d+): (.*)$");
  static const std::regex entry("^\\s+(\\d+)\\s+(\\d+)\\s+\\d+\\s+(\\S+)\\s+\\S+$");
  while (std::getline(in, line)) {
    if (!inMethod) {
      inMethod = line.find(" " + method + "(") != std::string::npos && line.find(";") == line.size() - 1;
      continue;
    }
    if (line.empty()) break;  // the next member
    std::smatch m;
    if (line.find("LocalVariableTable:") != std::string::npos) {
      inTable = true;
    } else if (inTable && std::regex_match(line, m, entry)) {
      listing.locals[m[3]] = {std::stoi(m[1]), std::stoi(m[2])};
    } else if (!inTable && std::regex_match(line, m, insn)) {
      listing.code[std::stoi(m[1])] = m[2];
    }
  }
  return listing;
}

// A catch frame whose position is the call that threw, where the ranges of
// three of its reference locals end (javac ends a range at the first
// instruction after its block, here the call, which the skipped block also
// jumps to): the JVM refuses to read them there. Both routes leave them out
// of the frame's locals and count them out of scope, without an error line
// or a recording error, and record the same locals for the frame.
TEST_F(ExceptionHits, LocalsWhoseRangesEndAtTheThrowingCallAreOutOfScope) {
  const MethodListing listing = listingOf("fixtures.ScopeEnds", "run");
  const int call = listing.indexOf("Method fail:()V");
  ASSERT_GE(call, 0);
  std::set<std::string> endingAtCall;
  std::set<std::string> live;
  int outOfScope = 0;
  for (const auto& local : listing.locals) {
    const int end = local.second.start + local.second.length;
    if (end == call) endingAtCall.insert(local.first);
    if (call >= local.second.start && call < end)
      live.insert(local.first);
    else
      ++outOfScope;
  }
  // The fixture's shape as javac compiled it; the catch variable starts
  // after the call.
  ASSERT_EQ(endingAtCall, (std::set<std::string>{"counts", "fs", "pool"}));
  ASSERT_EQ(live, (std::set<std::string>{"fill", "started", "text"}));
  ASSERT_EQ(outOfScope, 4);

  const struct {
    const char* name;
    const char* options;
  } routes[] = {{"capture engine", ",verbose.diag=true"},
                {"JVMTI exception event", ",verbose.diag=true,roz=false"}};
  std::map<std::string, std::string> recorded[2];
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(routes[r].name);
    collector.clearRequests();
    AgentInstallation install(true, {{"filters.yaml", kFilters}});
    ChildResult result = runProgram(install, routes[r].options, "fixtures.ScopeEnds", {});
    ASSERT_FALSE(result.timedOut);
    const std::string log = install.agentLog();
    SCOPED_TRACE(runTrace(result, log));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(hasLine(result.out, "SE done"));
    EXPECT_EQ(linesStartingWith(result.out, "SE caught scope ").size(), 1u);
    EXPECT_EQ(collector.undecodableCount(), 0u);
    EXPECT_EQ(countOf(log, "failed to encode local"), 0u);
    // The frame's line in the verbose diagnostics counts them too.
    EXPECT_EQ(countOf(install.logFiles("diag-logs-"), "localsSuccessfullyRecorded:3, outOfScopeCount: 4\n"),
              1u);
    std::vector<Hit> hits = hitsOf(collector, "java/lang/IllegalStateException");
    ASSERT_EQ(hits.size(), 1u);
    SCOPED_TRACE(hits[0].text());
    const HitV5::PHitV5& hit = hits[0].message;
    EXPECT_EQ(hit.error_list().errors_during_recording_size(), 0);
    const int frameIndex = HitSnapshot::frameOf(hit, "run");
    ASSERT_EQ(frameIndex, 1);
    const auto& stack = hit.public_metadata().thread_list().threads(0).stack();
    EXPECT_EQ(stack.catch_frame_index(), frameIndex);
    const HitV5::PFrameFlags& flags = stack.frames(frameIndex).frame_flags();
    EXPECT_EQ(flags.type(), HitV5::CATCH_FRAME);
    EXPECT_EQ(flags.locals_out_of_scope(), outOfScope);
    EXPECT_EQ(flags.locals_recording_error_count(), 0);
    EXPECT_EQ(flags.locals_recorded_state(), HitV5::SOME);

    // Every recorded local is named and has its value.
    const HitSnapshot snapshot(hit);
    HitSnapshot::Array::Ptr locals = snapshot.frameLocals(hit, "run");
    ASSERT_FALSE(locals.isNull());
    for (size_t i = 0; i < locals->size(); ++i) {
      HitSnapshot::Object::Ptr local = locals->getObject(static_cast<unsigned>(i));
      const std::string name = local->optValue<std::string>("name", "");
      const std::string type = local->optValue<std::string>("type", "");
      EXPECT_FALSE(name.empty()) << i;
      EXPECT_FALSE(type.empty()) << name;
      std::string value = local->has("value") ? local->get("value").toString() : "(no value)";
      if (type == "STRING_REF") value = snapshot.text(local);
      recorded[r][name] = type + " " + value;
    }
  }
  EXPECT_EQ(recorded[0], (std::map<std::string, std::string>{
                             {"fill", "BOOL true"}, {"started", "LONG 7"}, {"text", "STRING_REF kept"}}));
  EXPECT_EQ(recorded[0], recorded[1]);
}

}  // namespace exception_hits_test
