// The capture engine's code visitors under the JVM's own verifier: the
// visit agent rewrites java/lang/Thread (through the early class hook),
// java/lang/Throwable and the fixture classes, java -Xverify:all runs the
// fixtures, and test doubles of the hooks count what reached them. The rewritten
// classes, dumped by the agent, are checked where the run cannot show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "instrumentation/VisitorTestSupport.h"
#include "integration/ChildProcess.h"
#include "support/TempDir.h"

namespace {

const auto VISIT_TIMEOUT = std::chrono::minutes(3);

std::string visitJavaHome() {
  const char* home = std::getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

visitor_test::Bytes readDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return visitor_test::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of the fixtures for the whole suite.
class VisitorRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir) return;
    dir.reset(new ostrel_test::TempDir());
    dumpDir = dir->path() + "/dump";
    run = ostrel_test::runChild(
        {visitJavaHome() + "/bin/java", "-Xverify:all", "-Xcheck:jni",
         std::string("-agentpath:") + OSTREL_VISIT_AGENT + "=dump=" + dumpDir,
         std::string("-Xbootclasspath/a:") + OSTREL_VISIT_HOOKS + ":" + OSTREL_RT_SUP_JAR, "-cp",
         OSTREL_VISIT_CLASSES, "ostrel.visit.Main"},
        VISIT_TIMEOUT);
    for (const std::string& line : textLines(run.out)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) printed[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::string hashLead = "visit-agent: hash ";
    for (const std::string& line : textLines(run.err)) {
      if (line.rfind(hashLead, 0) != 0) continue;
      std::istringstream fields(line.substr(hashLead.size()));
      std::string name, hash;
      fields >> name >> hash;
      hashes[name] = hash;
    }
  }

  static void TearDownTestSuite() { dir.reset(); }

  // What Main printed for a key ("<none>" when it did not).
  static std::string value(const std::string& key) {
    auto it = printed.find(key);
    return it == printed.end() ? "<none>" : it->second;
  }

  static std::unique_ptr<RUD::Class> dumped(const std::string& kind, const std::string& name) {
    bool ok = false;
    std::unique_ptr<RUD::Class> c = readClass(readDump(dumpDir + "/" + kind + "/" + name + ".class"), &ok);
    return ok ? std::move(c) : nullptr;
  }

  static std::unique_ptr<ostrel_test::TempDir> dir;
  static std::string dumpDir;
  static ostrel_test::ChildResult run;
  static std::map<std::string, std::string> printed, hashes;
};

std::unique_ptr<ostrel_test::TempDir> VisitorRuns::dir;
std::string VisitorRuns::dumpDir;
ostrel_test::ChildResult VisitorRuns::run;
std::map<std::string, std::string> VisitorRuns::printed, VisitorRuns::hashes;

}  // namespace

TEST_F(VisitorRuns, TheRewrittenClassesVerifyAndRun) {
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("VerifyError"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("visit-agent: failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" failed=0"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
  EXPECT_EQ(value("done"), "true") << run.out;
  // Thread, and every fixture: Main and its nested classes, the exceptions,
  // the loaders, Routed, Throws.
  ASSERT_NE(dumped("post", "java/lang/Thread"), nullptr);
  ASSERT_NE(dumped("post", "ostrel/visit/Loader49"), nullptr);
}

TEST_F(VisitorRuns, ThrowsAndProtectedConstructionsReachTheHooks) {
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // One report per athrow, with the exception that is thrown.
  EXPECT_EQ(value("throws"), "2 [first:true, second:true]");
  // The bracket opens after the arguments are evaluated and closes after the
  // constructor; the protected constructor reports once.
  EXPECT_EQ(value("protected.direct"), "1,1 ctor=1 after=0 reports=1 arg=0,0");
  EXPECT_EQ(value("protected.super"), "1,1 ctor=1 after=0 reports=1");
  // Not protected: stamped on both returns, never reported.
  EXPECT_EQ(value("tworeturns.reports"), "0");
  const std::string twoReturns = hashes["ostrel/visit/TwoReturnsEx"];
  ASSERT_FALSE(twoReturns.empty()) << run.err;
  EXPECT_EQ(value("exh.ostrel/visit/TwoReturnsEx"), twoReturns + "," + twoReturns + " tail=1");
  EXPECT_EQ(value("exh.ostrel/visit/ProtectedEx"), hashes["ostrel/visit/ProtectedEx"]);
  // The subclass's constructor returns last: its own hash stays.
  EXPECT_EQ(value("exh.ostrel/visit/SubEx"), hashes["ostrel/visit/SubEx"]);
}

TEST_F(VisitorRuns, ThreadsGetOneStackAndReportUncaughtExceptions) {
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(value("uncaught"), "1 uncaught");
  EXPECT_EQ(value("stack.new"), "1024");
  EXPECT_EQ(value("stack.named"), "1024");

  // new Thread() goes through this(...): only the constructor that calls
  // Object's allocates, once.
  std::unique_ptr<RUD::Class> thread = dumped("post", "java/lang/Thread");
  ASSERT_NE(thread, nullptr);
  int delegating = 0, allocating = 0;
  for (unsigned i = 0; i < thread->methods.size(); ++i) {
    RUD::Method& m = thread->methods[i];
    if (m.name != "<init>") continue;
    RUD::Code& code = m.code.innerCast();
    visitor_test::Listing list(code.buffer);
    ASSERT_TRUE(code.visit(list, RUD::Code::AnalysisOnly)) << m.descriptor;
    auto count = [&](const std::string& line) {
      return std::count(list.lines.begin(), list.lines.end(), line);
    };
    const long superCalls = count("invokespecial java/lang/Object.<init> ()V");
    const long stacks = count("putfield java/lang/Thread.iS$ [I");
    EXPECT_EQ(stacks, superCalls > 0 ? 1 : 0) << m.descriptor;
    delegating += superCalls == 0;
    allocating += stacks;
  }
  EXPECT_GT(delegating, 0);
  EXPECT_GT(allocating, 0);
}

TEST_F(VisitorRuns, ThreadGainsTheSixForwardersAndTheyForwardWhenReady) {
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::unique_ptr<RUD::Class> before = dumped("pre", "java/lang/Thread");
  std::unique_ptr<RUD::Class> after = dumped("post", "java/lang/Thread");
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(after->methods.size(), before->methods.size() + 6u);
  for (unsigned i = 0; i < before->methods.size(); ++i) {
    EXPECT_EQ(after->methods[i].name + after->methods[i].descriptor,
              before->methods[i].name + before->methods[i].descriptor);
  }
  std::vector<std::string> added;
  for (unsigned i = before->methods.size(); i < after->methods.size(); ++i)
    added.push_back(after->methods[i].name);
  EXPECT_EQ(added, (std::vector<std::string>{"EHieNCC", "EHdeNCC", "EHcH", "EHh", "CHhCL", "CHhFL"}));
  EXPECT_EQ(value("forwarders"), "[CHhCL, CHhFL, EHcH, EHdeNCC, EHh, EHieNCC]");

  // "ie$" false: neither the forwarders nor routed code reach the hooks.
  EXPECT_EQ(value("off"), "0,0 n=0");
  // Routed protected constructions count on the thread, not in N.
  EXPECT_EQ(value("routed.nesting"), "1 after=0 n=0");
  EXPECT_EQ(value("ncc"), "[0, 1, 2, 1, 0]");
  // Position -1 skips the catch hooks; others reach them with the position.
  EXPECT_EQ(value("catch"), "0,0 1,1 positions=7,0");
  // "ie$" true: the direct calls and the routed throw reach EH.
  EXPECT_EQ(value("on"), "2,1 n=0");
}

TEST_F(VisitorRuns, LoadersAnswerAgentClassesFromTheBootPath) {
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* loader : {"loader49", "loader52"}) {
    // The agent class comes from the boot path, without the loader's own code.
    EXPECT_EQ(value(std::string(loader) + ".agent"), "true boot=true []") << loader;
    EXPECT_EQ(value(std::string(loader) + ".own"), "[java.lang.String, com.dunmere.lorvik.agentx.Missing]")
        << loader;
  }
  for (const char* name : {"ostrel/visit/Loader49", "ostrel/visit/Loader52"}) {
    std::unique_ptr<RUD::Class> before = dumped("pre", name);
    std::unique_ptr<RUD::Class> after = dumped("post", name);
    ASSERT_NE(before, nullptr) << name;
    ASSERT_NE(after, nullptr) << name;
    const bool old = std::string(name).back() == '9';
    EXPECT_EQ(after->version.major, old ? 49 : before->version.major) << name;
    RUD::Code& original = visitor_test::findMethod(*before, "loadClass")->code.innerCast();
    RUD::Code& code = visitor_test::findMethod(*after, "loadClass")->code.innerCast();
    const std::vector<std::string> attributes = attributeNames(code.attributes);
    EXPECT_EQ(std::count(attributes.begin(), attributes.end(), "StackMapTable"), old ? 0 : 1) << name;
    // The arguments (this, name, resolve) start at offset 0, before the
    // inserted test; the local at slot 3 keeps its start behind it.
    ASSERT_EQ(code.localVariables.size(), 4u) << name;
    const int inserted = static_cast<int>(code.size()) - static_cast<int>(original.size());
    EXPECT_EQ(inserted, 16) << name;
    for (unsigned i = 0; i < code.localVariables.size(); ++i) {
      const RUD::LocalVariable& now = code.localVariables[static_cast<int>(i)];
      const RUD::LocalVariable& was = original.localVariables[static_cast<int>(i)];
      ASSERT_EQ(now.index, was.index) << name;
      const int expected = now.index < 3 ? 0 : original.buffer.toBc(was.start) + inserted;
      EXPECT_EQ(code.buffer.toBc(now.start), expected) << name << " slot " << now.index;
      EXPECT_EQ(code.buffer.toBc(now.end), original.buffer.toBc(was.end) + inserted)
          << name << " slot " << now.index;
    }
  }
}

// The catch forwarders compare the position with -1 through if_icmpeq. The
// one-operand ifne after pushing both values leaves an int on the stack at
// the label, whose frame says it is empty: the verifier refuses Thread, and
// the JVM does not start.
TEST_F(VisitorRuns, TheVerifierRefusesAOneOperandGuard) {
  ostrel_test::ChildResult broken =
      ostrel_test::runChild({visitJavaHome() + "/bin/java", "-Xverify:all",
                             std::string("-agentpath:") + OSTREL_VISIT_AGENT + "=oneoperand",
                             std::string("-Xbootclasspath/a:") + OSTREL_VISIT_HOOKS + ":" + OSTREL_RT_SUP_JAR,
                             "-cp", OSTREL_VISIT_CLASSES, "ostrel.visit.Main"},
                            VISIT_TIMEOUT);
  // The JVM reports an error during its initialisation on standard output.
  const std::string all = broken.out + broken.err;
  EXPECT_NE(broken.exitCode, 0) << all;
  EXPECT_NE(all.find("java.lang.VerifyError"), std::string::npos) << all;
  EXPECT_NE(all.find("java/lang/Thread.CHhCL"), std::string::npos) << all;
}
