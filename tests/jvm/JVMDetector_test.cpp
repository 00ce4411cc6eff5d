// The Java version verdict and the major versions, without a JVM: the
// version text is handed in, the application's answers are test functions,
// and the layer's log goes to a recorder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jvm/Callbacks.h"
#include "jvm/FakeVMStructs.h"
#include "jvm/JVMDetector.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/Chassis.h"

namespace {

// What the detector's service functions answer and what they were told. The members are static
// because the lambdas installed in SetUp capture nothing and so can reach only static state.
struct VersionWorld {
  static int platform;
  static bool application;
  static bool experimental;
  static bool registered;
  static bool noticeCompleted;
  static std::vector<std::string> declarations;
  static int dormantCalls;
};
int VersionWorld::platform = 0;
bool VersionWorld::application = true;
bool VersionWorld::experimental = false;
bool VersionWorld::registered = false;
bool VersionWorld::noticeCompleted = false;
std::vector<std::string> VersionWorld::declarations;
int VersionWorld::dormantCalls = 0;

// Puts the level letter before each text, so one string comparison checks level, wording and order
// together. The bool argument is dropped.
class VersionLogRecorder : public Zor::LogCallback {
 public:
  void zorWarn(const std::string& text, bool) override { lines.push_back("W " + text); }
  void zorError(const std::string& text, bool) override { lines.push_back("E " + text); }
  void zorInfo(const std::string& text, bool) override { lines.push_back("I " + text); }
  void bytesLoadedTime(unsigned long long) override {}
  std::vector<std::string> lines;
};

class JavaVersionFixture : public ::testing::Test {
 protected:
  // Tests also call this midway to start from a detector without a verdict. It leaves log_ as it
  // is, so a test that compares the log after a second call must clear the lines itself.
  void SetUp() override {
    JVMDetector::resetForTests();
    VersionWorld::platform = 0;
    VersionWorld::application = true;
    VersionWorld::experimental = false;
    VersionWorld::registered = false;
    VersionWorld::noticeCompleted = false;
    VersionWorld::declarations.clear();
    VersionWorld::dormantCalls = 0;
    using S = JVMDetector::Services;
    S::platformType = [] { return VersionWorld::platform; };
    S::applicationExists = [] { return VersionWorld::application; };
    S::experimentalJava = [] { return VersionWorld::experimental; };
    S::agentRegistered = [] { return VersionWorld::registered; };
    S::dormantNoticeCompleted = [] { return VersionWorld::noticeCompleted; };
    S::declareDormant = [](const std::string& text) { VersionWorld::declarations.push_back(text); };
    S::makeDormant = [] { ++VersionWorld::dormantCalls; };
    Zor::VM::Instance::inst()->registerLogCallback(&log_);
  }
  // The callback is taken back first, because log_ is a member and dies with the fixture while the
  // VM instance outlives it.
  void TearDown() override {
    Zor::VM::Instance::inst()->registerLogCallback(nullptr);
    JVMDetector::Services::reset();
    JVMDetector::resetForTests();
  }

  // The verdict for a readable version text.
  bool check(const std::string& version) {
    // The return value says whether the version could be read, apart from the text itself: an
    // empty text with true is a different case from false.
    return JVMDetector::isCompatibleJava([version](std::string& out) {
      out = version;
      return true;
    });
  }

  VersionLogRecorder log_;
};

TEST_F(JavaVersionFixture, VersionTable) {
  struct Case {
    const char* version;
    bool experimental;
    bool compatible;
    const char* line;
    const char* declared;  // null: no declaration
  };
  // The experimental switch moves the refused version up by one: without it 18 is refused and 19
  // passes, with it 18.0.2 passes and 19 is refused. Versions on both sides, such as 17.0.15 and
  // 25.0.3, pass. The declaration names only the major version, so 18.0.2 and 18-ea both give
  // "Java 18", while the log line keeps the full text.
  const Case cases[] = {
      {"18", false, false, "I Java version: 18. Setting the agent to DORMANT", "Java 18"},
      {"18.0.2", false, false, "I Java version: 18.0.2. Setting the agent to DORMANT", "Java 18"},
      {"18-ea", false, false, "I Java version: 18-ea. Setting the agent to DORMANT", "Java 18"},
      {"19", false, true, "I Java version: 19.", nullptr},
      {"19", true, false, "I Java version: 19. Setting the agent to DORMANT", "Java 19"},
      {"18.0.2", true, true, "I Java version: 18.0.2.", nullptr},
      {"17.0.15", false, true, "I Java version: 17.0.15.", nullptr},
      {"25.0.3", false, true, "I Java version: 25.0.3.", nullptr},
      {"1.8.0_292", false, true, "I Java version: 1.8.0_292.", nullptr},
      {"", false, true, "I Could not get the Java version.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.experimental ? " with the switch" : ""));
    // The detector keeps its verdict, so without a reset the second row would get the answer of
    // the first.
    SetUp();
    VersionWorld::experimental = c.experimental;
    EXPECT_EQ(c.compatible, check(c.version));
    // The stored verdict is 1 for compatible and 0 for dormant; the .NET test below sees 2.
    EXPECT_EQ(c.compatible ? 1 : 0, JVMDetector::verdict());
    EXPECT_EQ(std::vector<std::string>{c.line}, log_.lines);
    if (c.declared != nullptr) {
      EXPECT_EQ(std::vector<std::string>{c.declared}, VersionWorld::declarations);
      EXPECT_EQ(1, VersionWorld::dormantCalls);
    } else {
      EXPECT_TRUE(VersionWorld::declarations.empty());
      EXPECT_EQ(0, VersionWorld::dormantCalls);
    }
    // SetUp does not empty the recorder, and the next row expects exactly one line.
    log_.lines.clear();
  }
}

// A failed read counts against the agent, unlike the empty text in the table above, which passes.
// The declaration still says "Java 18" although no version was read, and nothing is logged.
TEST_F(JavaVersionFixture, AnUnreadableVersionMakesTheAgentDormant) {
  EXPECT_FALSE(JVMDetector::isCompatibleJava([](std::string&) { return false; }));
  EXPECT_EQ(0, JVMDetector::verdict());
  EXPECT_EQ(std::vector<std::string>{"Java 18"}, VersionWorld::declarations);
  EXPECT_EQ(1, VersionWorld::dormantCalls);
  EXPECT_TRUE(log_.lines.empty());
}

// Follows one dormant verdict through the states of registration. The reader counts its calls,
// which shows that later calls answer from the stored verdict and repeat at most the declaration.
TEST_F(JavaVersionFixture, TheVerdictIsTakenOnceAndOnlyADormantOneIsDeclaredAgain) {
  int reads = 0;
  auto read18 = [&reads](std::string& out) {
    ++reads;
    out = "18";
    return true;
  };
  ASSERT_FALSE(JVMDetector::isCompatibleJava(read18));
  // A thread start before registration: nothing new to tell.
  EXPECT_FALSE(JVMDetector::isCompatibleJava(read18));
  EXPECT_EQ(1u, VersionWorld::declarations.size());
  // Registered, notice not completed: declared again at each thread start.
  VersionWorld::registered = true;
  EXPECT_FALSE(JVMDetector::isCompatibleJava(read18));
  EXPECT_FALSE(JVMDetector::isCompatibleJava(read18));
  // One entry comes from the first verdict and two from the calls after registration; the call
  // made before registration added none.
  EXPECT_EQ((std::vector<std::string>{"Java 18", "Java 18", "Java 18"}), VersionWorld::declarations);
  // Once the notice is completed, never again.
  VersionWorld::noticeCompleted = true;
  EXPECT_FALSE(JVMDetector::isCompatibleJava(read18));
  EXPECT_EQ(3u, VersionWorld::declarations.size());
  // Five calls in all gave one read, one switch to dormant and one log line; only the declaration
  // was repeated.
  EXPECT_EQ(1, reads);
  EXPECT_EQ(1, VersionWorld::dormantCalls);
  EXPECT_EQ(1u, log_.lines.size());

  // A compatible verdict is not read again either.
  SetUp();
  reads = 0;
  auto read17 = [&reads](std::string& out) {
    ++reads;
    out = "17.0.15";
    return true;
  };
  EXPECT_TRUE(JVMDetector::isCompatibleJava(read17));
  VersionWorld::registered = true;
  // Registration is the state that makes a dormant verdict declare itself again; a compatible one
  // stays silent in it.
  EXPECT_TRUE(JVMDetector::isCompatibleJava(read17));
  EXPECT_EQ(1, reads);
  EXPECT_TRUE(VersionWorld::declarations.empty());
}

// With platform 1 the verdict is reached before the version reader is called, so a reader that
// would fail does no harm. It is stored as 2, distinct from the 1 of a compatible Java.
TEST_F(JavaVersionFixture, TheDotNetPlatformIsAlwaysCompatibleAndHasNoJavaVersion) {
  VersionWorld::platform = 1;
  bool read = false;
  EXPECT_TRUE(JVMDetector::isCompatibleJava([&read](std::string&) {
    read = true;
    return false;
  }));
  EXPECT_FALSE(read);
  EXPECT_EQ(2, JVMDetector::verdict());
  std::string out = "unchanged";
  // On this platform the call fails with a null first argument and must leave the caller's string
  // untouched.
  EXPECT_FALSE(JVMDetector::javaVersion(nullptr, out));
  EXPECT_EQ("unchanged", out);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(JavaVersionFixture, MajorVersionOfHotSpotVersionTexts) {
  struct Case {
    const char* text;
    bool application;
    int major;
  };
  // The first text shows why the first number will not do: 25.292 is HotSpot's own version, and
  // the expected 8 stands in 1.8.0_292 after "JRE (". The rows that give -1 have no number where a
  // version is looked for; one of them ends right after "JRE (", so the search must cope with
  // having nothing left to read.
  const Case cases[] = {
      {"OpenJDK 64-Bit Server VM (25.292-b10) for linux-amd64 JRE (1.8.0_292-b10), built on Apr 20 2021 "
       "by \"openjdk\" with gcc 7.5.0",
       true, 8},
      {"OpenJDK 64-Bit Server VM (11.0.16+8) for linux-amd64 JRE (11.0.16+8), built on Jul 20 2022", true,
       11},
      {"OpenJDK 64-Bit Server VM (17+35) for linux-amd64 JRE (17+35), built on Sep 14 2021", true, 17},
      {"OpenJDK 64-Bit Server VM (17.0.15+6-Debian-1deb12u1) for linux-amd64 JRE "
       "(17.0.15+6-Debian-1deb12u1), built on 2025-04-16",
       true, 17},
      // At the limit the version pieces do not qualify; the "JRE (" rule reads it.
      {"OpenJDK 64-Bit Server VM (18.0.2+9) for linux-amd64 JRE (18.0.2+9), built on Jul 19 2022", true, 18},
      {"OpenJDK 64-Bit Server VM (25.0.3+9-LTS) for linux-amd64 JRE (25.0.3+9-LTS), built on 2025", true, 25},
      // Before the application exists the limit is 19: Java 18 qualifies by its pieces.
      {"OpenJDK 64-Bit Server VM (18.0.2+9) for linux-amd64 JRE (x), built", false, 18},
      {"Some VM (abc) for linux-amd64, built on a day", true, -1},
      {"Some VM (abc) for linux-amd64 JRE (x), built", true, -1},
      {"Some VM (abc) JRE (", true, -1},
      {"", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Set for each row, since the limit on the version pieces depends on it: Java 18 is read from
    // the pieces only while no application exists.
    VersionWorld::application = c.application;
    EXPECT_EQ(c.major, JVMDetector::majorVersionOfVmText(c.text));
  }
}

// The text handed in is what follows the first number of a version: "+35) for" belongs to 17+35,
// and ".8.0_292-b10" to 1.8.0_292-b10, checked as major version 8.
TEST_F(JavaVersionFixture, VersionPatterns) {
  struct Case {
    const char* text;
    char separator;
    int m;
    bool valid;
  };
  // Several rows differ in one point. ".0.16.1" passes but ".0.16" fails, as nothing follows its
  // last digits. ".8.0_292-b10" passes with the underscore as separator but ".8.0+292" does not.
  // "+35" fails for 18 because of the version limit, not because of its form.
  const Case cases[] = {
      {"+35) for", '+', 17, true}, {"+35", '+', 8, false},
      {"-internal", '-', 9, true}, {"-internal) x", '+', 9, false},
      {".0.16+8)", '+', 11, true}, {".0.16-ea", '+', 11, true},
      {".0.16.1", '+', 11, true},  {".0.16", '+', 11, false},
      {".0x", '+', 11, false},     {".8.0_292-b10", '_', 8, true},
      {".8.0+292", '_', 8, false}, {"+35", '+', 18, false},
      {"", '+', 11, false},        {"x.0.1+", '+', 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, JVMDetector::validVersionPattern(c.text, c.separator, c.m));
  }
  VersionWorld::experimental = true;
  // The limit itself is excluded: the switch raises it from 18 to 19, so the same text now passes
  // for 18 and fails for 19.
  EXPECT_TRUE(JVMDetector::validVersionPattern("+35", '+', 18));
  EXPECT_FALSE(JVMDetector::validVersionPattern("+35", '+', 19));
}

// A leading "1." is skipped, so 1.8.0_292 and 1.8 both give 8, while "1." and "1.x.0" have no
// number after it and give -1. A number too large for an int, such as 99999999999, also gives -1
// instead of a wrapped value.
TEST_F(JavaVersionFixture, MajorVersionOfJavaVersionTexts) {
  const std::pair<const char*, int> cases[] = {
      {"1.8.0_292", 8}, {"11.0.16", 11}, {"17", 17}, {"18-ea", 18}, {"1.8", 8},    {"abc", -1},
      {"25.0.3+9", 25}, {"", -1},        {"1.", -1}, {".17", -1},   {"1.x.0", -1}, {"99999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, JVMDetector::getMajorVersion(c.first)) << c.first;
}

// What the version field of HotSpot's tables points to.
const char* hotSpotVersionText = nullptr;

TEST_F(JavaVersionFixture, MajorVersionAndLogFromTheTypeTables) {
  ostrel_test::FakeVMStructs tables;
  hotSpotVersionText = "OpenJDK 64-Bit Server VM (17+35) for linux-amd64 JRE (17+35), built on Sep 14 2021";
  // The table gets the address of the pointer variable, not of the text, as HotSpot does for its
  // static fields; the reader has to follow it once to reach the characters.
  tables.staticField("Abstract_VM_Version", "_s_internal_vm_info_string", "const char*", &hotSpotVersionText);
  Zor::VM::LibrarySymbols library(tables.symbols());
  Zor::VM::Chassis chassis(library);
  ASSERT_TRUE(chassis.initialized()) << chassis.errorString();
  EXPECT_EQ(17, JVMDetector::majorVersion(chassis));
  JVMDetector::logJavaVersion(chassis);
  // One line after both calls: majorVersion logs nothing when the field is there.
  EXPECT_EQ(std::vector<std::string>{std::string("I VM Info: ") + hotSpotVersionText}, log_.lines);

  log_.lines.clear();
  ostrel_test::FakeVMStructs without;
  // An unrelated entry gives the chassis something to load, so that only the version field is
  // absent.
  without.member("Klass", "_layout_helper", "jint", 12);
  Zor::VM::LibrarySymbols bare(without.symbols());
  Zor::VM::Chassis noVersion(bare);
  ASSERT_TRUE(noVersion.initialized()) << noVersion.errorString();
  // A missing field gives 2, not the -1 that an unreadable text gives; callers can tell the two
  // apart.
  EXPECT_EQ(2, JVMDetector::majorVersion(noVersion));
  JVMDetector::logJavaVersion(noVersion);
  const std::string missing = "E Can't find the field: Abstract_VM_Version._s_internal_vm_info_string";
  // The line appears twice because majorVersion and logJavaVersion each look for the field and
  // each report it.
  EXPECT_EQ((std::vector<std::string>{missing, missing}), log_.lines);
}

}  // namespace
