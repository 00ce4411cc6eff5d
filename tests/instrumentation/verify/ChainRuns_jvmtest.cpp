// The method instrumentor's whole chain under the JVM's own verifier: the
// visit agent rewrites the classes of ostrel/chain/ with frame ids from the
// registry, java -Xverify:all runs them, and the frame calls (LTF) and test
// doubles of the hooks (N) report what reached them. Once with run-time
// instrumentation on (the frame-slot classes generated into folders on the
// boot class path), once with it off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "instrumentation/VisitorTestSupport.h"
#include "integration/ChildProcess.h"
#include "support/TempDir.h"

namespace {

const auto CHAIN_TIMEOUT = std::chrono::minutes(3);
const std::string kDispatchCall = "invokestatic com/dunmere/lorvik/agent/a/zor/f/LmInst$0.$dm";

std::string chainJavaHome() {
  const char* home = std::getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

struct ChainRun {
  ostrel_test::ChildResult result;
  std::map<std::string, std::string> printed;
  std::string dumpDir;
  std::vector<std::string> generated;
};

void runChain(const std::string& folder, bool runtime, ChainRun& run, const std::string& more = "") {
  namespace fs = std::filesystem;
  const std::string shared = folder + "/shared";
  const std::string agent = folder + "/agent";
  fs::create_directories(shared);
  fs::create_directories(agent + "/bootstrap");
  run.dumpDir = folder + "/dump";
  std::string options = "dump=" + run.dumpDir + ",shared=" + shared + ",agent=" + agent;
  if (!runtime) options += ",noruntime";
  options += more;
  run.result = ostrel_test::runChild({chainJavaHome() + "/bin/java", "-Xverify:all", "-Xcheck:jni",
                                      std::string("-agentpath:") + OSTREL_VISIT_AGENT + "=" + options,
                                      std::string("-Xbootclasspath/a:") + OSTREL_VISIT_HOOKS + ":" +
                                          OSTREL_RT_SUP_JAR + ":" + agent + "/bootstrap:" + shared,
                                      "-cp", OSTREL_VISIT_CLASSES, "ostrel.chain.Main"},
                                     CHAIN_TIMEOUT);
  std::istringstream in(run.result.out);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) run.printed[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const auto& e : fs::recursive_directory_iterator(shared)) {
    if (e.is_regular_file()) run.generated.push_back(e.path().filename().string());
  }
}

visitor_test::Bytes readChainDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return visitor_test::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ChainRuns : public ::testing::Test {
 protected:
  // Both runs once for the suite, from its first test (a test folder is
  // made inside a test).
  void SetUp() override {
    if (dir) return;
    dir.reset(new ostrel_test::TempDir());
    runChain(dir->path() + "/on", true, on);
    runChain(dir->path() + "/off", false, off);
    runChain(dir->path() + "/boot", true, boot, ",boot");
  }
  static void TearDownTestSuite() { dir.reset(); }
  static std::string value(const ChainRun& run, const std::string& key) {
    auto it = run.printed.find(key);
    return it == run.printed.end() ? "<none>" : it->second;
  }
  static std::vector<std::string> rewritten(const ChainRun& run, const std::string& cls,
                                            const std::string& method) {
    return visitor_test::listing(readChainDump(run.dumpDir + "/post/ostrel/chain/" + cls + ".class"), method);
  }

  static std::unique_ptr<ostrel_test::TempDir> dir;
  static ChainRun on, off, boot;
};

std::unique_ptr<ostrel_test::TempDir> ChainRuns::dir;
ChainRun ChainRuns::on, ChainRuns::off, ChainRuns::boot;

bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace

TEST_F(ChainRuns, TheRewrittenFixturesVerifyAndRunWithRuntimeInstrumentationOnAndOff) {
  for (const ChainRun* run : {&on, &off}) {
    ASSERT_EQ(run->result.exitCode, 0) << run->result.out << run->result.err;
    EXPECT_EQ(run->result.err.find("VerifyError"), std::string::npos) << run->result.err;
    EXPECT_EQ(run->result.err.find("visit-agent: failed"), std::string::npos) << run->result.err;
    EXPECT_EQ(value(*run, "done"), "true") << run->result.out;
  }
}

TEST_F(ChainRuns, EveryNormalReturnPopsItsFrame) {
  for (const ChainRun* run : {&on, &off}) {
    // Main's own frame stays pushed while it runs; the constructor and
    // total() push and pop one each.
    EXPECT_EQ(value(*run, "start"), "1,0 depth=1");
    EXPECT_EQ(value(*run, "ctor"), "7 3,2 depth=1");
    EXPECT_EQ(value(*run, "static"), "6.5 4,3 depth=1");
    EXPECT_EQ(value(*run, "instance"), "15 5,4 depth=1 last=pnonctx");
    // thrower's frame is left by its exception: no pop for it; the catch
    // site drops it.
    EXPECT_EQ(value(*run, "typed"), "t FL=1 CL=0 pops=1 depth=1");
    // A typed and a catch-all entry on one handler: the later one decides.
    EXPECT_EQ(value(*run, "shared"), "s FL=0 CL=1 depth=1");
  }
}

TEST_F(ChainRuns, CallSitesCarryTheirExactNumbers) {
  EXPECT_EQ(value(on, "sites"), "0,5,6,127,128,200,299");
  EXPECT_EQ(value(on, "sites.inorder"), "true");
  const std::vector<std::string> many = rewritten(on, "Sites", "many");
  // The 7th site pushes 6 with bipush, the 201st pushes 200 with sipush
  // (the listing shows the value of either form).
  EXPECT_TRUE(hasLine(many, "const 6"));
  EXPECT_TRUE(hasLine(many, "const 200"));
}

TEST_F(ChainRuns, ShadowFramesReportCatchesOnlyOffTheThreadRouteWhileItsGuardIsDown) {
  EXPECT_EQ(value(on, "other"), "other FL=1 gCF=1 position=" + std::to_string(1));
  EXPECT_EQ(value(on, "routed"), "routed FL=0 gCF=0");
}

TEST_F(ChainRuns, TheFrameSlotDispatchIsCalledOnlyWithRuntimeInstrumentationOn) {
  EXPECT_TRUE(hasLine(rewritten(on, "Tracked", "mix"), kDispatchCall));
  EXPECT_FALSE(hasLine(rewritten(off, "Tracked", "mix"), kDispatchCall));
  EXPECT_EQ(on.generated, std::vector<std::string>{"LmInst$0.class"});
  EXPECT_EQ(off.generated, std::vector<std::string>{});
  // Methods without a frame never call it.
  EXPECT_FALSE(hasLine(rewritten(on, "OtherProbe", "caught"), kDispatchCall));
}

// JDK classes of the boot loader that load while the fixtures run (string
// concatenation, number formatting, ...) rewritten as classes outside the
// filter: throw-site reports and shadow frames in JDK code.
TEST_F(ChainRuns, BootClassesRewrittenAsOtherClassesVerify) {
  ASSERT_EQ(boot.result.exitCode, 0) << boot.result.out << boot.result.err;
  EXPECT_EQ(boot.result.err.find("VerifyError"), std::string::npos) << boot.result.err;
  EXPECT_EQ(boot.result.err.find("visit-agent: failed"), std::string::npos) << boot.result.err;
  EXPECT_EQ(value(boot, "done"), "true") << boot.result.out;
  const std::string lead = "visit-agent: classes=";
  const size_t at = boot.result.err.find(lead);
  ASSERT_NE(at, std::string::npos) << boot.result.err;
  const size_t b = boot.result.err.find(" boot=", at);
  ASSERT_NE(b, std::string::npos);
  EXPECT_GE(std::atoi(boot.result.err.c_str() + b + 6), 20) << boot.result.err.substr(at, 80);
}
