// The capture engine's transformer deciding, class by class on a first load,
// what happens before any rewrite: agent classes, bans, the filter and
// postponement, third-party classes, the Throwable and ClassLoader type
// tests, dumps of the received bytes, and the hand-over to the rewriter.
// No JVM: on a first load the transformer needs only the bytes.
#include "jvm/RozLiteInstrumentor.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "LogLines.h"
#include "jvm/Callbacks.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/ClassRewriter.h"
#include "jvm/Configuration.h"
#include "jvm/Loader.h"
#include "jvm/VMInstance.h"

namespace fs = std::filesystem;

// Named: the test sources are compiled as one unit.
namespace roz_transformer_test {

using Bytes = std::vector<unsigned char>;

// A class file cut after its super-class index: enough for the transformer,
// which reads no further before handing the bytes on.
Bytes classFile(const std::string& name, const std::string& super) {
  // The magic number, minor version 0, major version 0x34 (52, Java 8) and a constant pool count
  // of 5, which by the format means entries 1 to 4.
  Bytes b{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34, 0, 5};
  for (const std::string* text : {&name, &super}) {
    b.push_back(1);
    // The high length byte is fixed at 0, so names here must stay below 256 bytes.
    b.push_back(0);
    b.push_back(static_cast<unsigned char>(text->size()));
    b.insert(b.end(), text->begin(), text->end());
  }
  // Class entries 3 and 4, pointing at the text entries 1 (the name) and 2 (the super class).
  for (unsigned char index : {1, 2}) b.insert(b.end(), {7, 0, index});
  // Access flags 0x0021, then this_class 3 and super_class 4, matching the two entries just
  // written.
  b.insert(b.end(), {0x00, 0x21, 0, 3, 0, 4});
  return b;
}

// Keeps the flags of one Request by value, so a test can look at them after the transform has
// returned.
struct Call {
  std::string what;
  bool userClass;
  bool isThrowable;
  bool isClassLoader;
  bool toWrite;
  bool threadRoute;
};

// Takes the rewriter's place and records what reaches it. Both methods append to "calls", with the
// prefix "class " or "SDU ", while "requests" is filled by instrumentClass alone. Setting "answer"
// to false makes both report failure.
class RecordingRewriter : public Zor::ClassRewriter {
 public:
  std::vector<std::string> calls;
  std::vector<Call> requests;
  bool answer = true;

  bool instrumentClass(Zor::ClassBytes& bytes, Zor::Configuration&, const Request& r,
                       const std::string& name) override {
    calls.push_back("class " + name);
    requests.push_back({name, r.userClass, r.isThrowable, r.isClassLoader, r.toWrite, r.threadRoute});
    // The bytes are replaced on success only, so load() returns "rewritten" after a rewrite and an
    // empty string otherwise.
    if (answer) bytes = std::string("rewritten");
    return answer;
  }
  bool transformSDU(Zor::Configuration&, Zor::ClassBytes&, const std::string& dumpName,
                    bool toWrite) override {
    calls.push_back("SDU " + dumpName + (toWrite ? " write" : ""));
    return answer;
  }
};

struct InFilter : Zor::InFilterCallback {
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  bool operator()(const std::string& name, bool) override { return name.rfind("app/user/", 0) == 0; }
};
struct LoaderIds : Zor::LoaderIdentifier {
  int operator()(Zor::Loader&) override { return 3; }
};

// Feeds made-up class files to the process-wide transformer and observes three things: the bytes
// left for the hook, the log lines and the calls to the rewriter. The VM instance and its
// configuration are shared by all tests here, so SetUp points them at this test's own members
// again. Switches that SetUp does not touch, such as verbose or disabled instrumentation, must be
// set back by the test that changes them.
class Transformer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/ostrel-roz-XXXXXX";
    root_ = mkdtemp(pattern);
    vm_ = Zor::VM::Instance::inst();
    vm_->registerLogCallback(&log_);
    vm_->enableExperimentalMode(&filter_, &ids_);
    Zor::Configuration& c = *vm_->config();
    c.setFilteredPackage("com/dunmere/lorvik/agent");
    // The entry carries no package, yet it bans app/Both. The same name goes into the third-party
    // set below, so that class shows which of the two steps comes first.
    c.experimentalClassesToBan().insert("Both");
    c.experimental3rdPartyClasses().insert("Both");
    // Lies inside the prefix that InFilter accepts, so app/user/lib/Helper meets both rules and
    // shows that postponement wins.
    c.experimental3rdPartyPackages().insert("app/user/lib/");
    // An entry ending in a slash covers the classes below that package, such as app/dumped/Thing.
    c.experimentalClassesToWrite().insert("app/dumped/");
    c.experimentalClassesToWrite().insert("com/dunmere/lorvik/agent/a/zor/SDU");
    // The folder is not created here: a dump has to create it, and the refused dump checks that it
    // is still absent.
    c.setPathToWriteExperimentalClasses((root_ / "dumps").string());
    Zor::ClassRewriter::install(&rewriter_);
  }
  void TearDown() override {
    // Uninstalled here because rewriter_ is destroyed with the fixture while the installed pointer
    // would live on.
    Zor::ClassRewriter::install(nullptr);
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A first load of name (extending super); the bytes the hook would commit.
  std::string load(const std::string& name, const std::string& super = "java/lang/Object") {
    Bytes bytes = classFile(name, super);
    jint outLength = 0;
    unsigned char* outData = nullptr;
    Zor::ClassBytes hookBytes(nullptr, static_cast<int>(bytes.size()), bytes.data(), &outLength, &outData);
    Zor::Loader loader(nullptr, nullptr, false);
    // An invalid class handle marks a first load; with a real one this would be a
    // retransformation.
    Zor::RozLiteInstrumentor::instance()->transform(loader, name, Zor::Class::invalid, hookBytes);
    return hookBytes.asString();
  }
  std::vector<std::string> takeLines() {
    std::vector<std::string> lines;
    // Swapping empties the log as well, so the next check sees just the lines that came after this
    // call.
    lines.swap(log_.lines);
    return lines;
  }

  fs::path root_;
  Zor::VM::Instance* vm_ = nullptr;
  ostrel_test::LogLines log_;
  InFilter filter_;
  LoaderIds ids_;
  RecordingRewriter rewriter_;
};

using Lines = std::vector<std::string>;

TEST_F(Transformer, ClassesStopAtTheirFirstDecidingStep) {
  // A row gives the class, the lines it logs and the calls it causes; an empty "calls" means that
  // the class never reached the rewriter.
  struct Row {
    const char* name;
    Lines lines;
    Lines calls;
  };
  const Row rows[] = {
      // The agent's own classes are left alone, SDU excepted.
      {"com/dunmere/lorvik/agent/a/zor/N", {}, {}},
      {"com/dunmere/lorvik/agent/a/zor/SDU", {}, {"SDU com_dunmere_lorvik_agent_a_zor_SDU write"}},
      // Banned and third party: reported as banned only.
      {"app/Both", {"I0 Roz banned class: app/Both"}, {}},
      // In the filter before VM init: postponed, bytes kept.
      {"app/user/Service", {"I0 Roz postponed user class: app/user/Service"}, {}},
      {"app/user/lib/Helper", {"I0 Roz postponed user class: app/user/lib/Helper"}, {}},
      // Outside the filter: rewritten as such.
      {"app/other/Plain", {}, {"class app/other/Plain"}},
      // Skipped after the type tests, silently unless verbose.
      {"java/lang/Integer$IntegerCache", {}, {}},
  };
  for (const Row& row : rows) {
    // The rewriter lives across the rows, so its record is cleared to keep one row's call out of
    // the next comparison.
    rewriter_.calls.clear();
    load(row.name);
    EXPECT_EQ(takeLines(), row.lines) << row.name;
    EXPECT_EQ(rewriter_.calls, row.calls) << row.name;
  }
}

TEST_F(Transformer, RequestsCarryTheTypeTestsAndTheThreadRoute) {
  load("app/Failure", "java/lang/Throwable");
  // The order of the loads matters: this file names app/Failure, not Throwable, as its super
  // class, so the test can succeed only through what the previous load left behind.
  load("app/SubFailure", "app/Failure");
  load("app/Loader", "java/lang/ClassLoader");
  load("app/SubLoader", "app/Loader");
  load("app/Plain", "java/lang/Object");
  ASSERT_EQ(rewriter_.requests.size(), 5u);
  auto flags = [](const Call& c) {
    // One letter for a set flag and a dash for a clear one: "T--R-" is a Throwable that is no
    // class loader and no user class, takes the Thread route and is not written.
    return std::string(c.isThrowable ? "T" : "-") + (c.isClassLoader ? "L" : "-") +
           (c.userClass ? "U" : "-") + (c.threadRoute ? "R" : "-") + (c.toWrite ? "W" : "-");
  };
  // Before VM init every rewritten class takes the Thread route.
  EXPECT_EQ(flags(rewriter_.requests[0]), "T--R-");
  EXPECT_EQ(flags(rewriter_.requests[1]), "T--R-");
  EXPECT_EQ(flags(rewriter_.requests[2]), "-L-R-");
  EXPECT_EQ(flags(rewriter_.requests[3]), "-L-R-");
  EXPECT_EQ(flags(rewriter_.requests[4]), "---R-");
  // Class loaders are announced, derived ones included, while the two Throwable classes log
  // nothing.
  EXPECT_EQ(takeLines(), (Lines{"I0 dCLE: ClassLoader detected: app/Loader",
                                "I0 dCLE: ClassLoader detected: app/SubLoader"}));
}

TEST_F(Transformer, VerboseLinesNameEveryStep) {
  vm_->config()->setVerboseInst(true);
  load("java/lang/Integer$IntegerCache");
  load("app/other/Plain");
  // Switched off before the comparison, so that a failing check cannot leave the shared
  // configuration verbose.
  vm_->config()->setVerboseInst(false);
  EXPECT_EQ(takeLines(), (Lines{"I0 V-INST: entered transform with class java/lang/Integer$IntegerCache",
                                "I0 V-INST: Skipping transform-banned class: java/lang/Integer$IntegerCache",
                                "I0 V-INST: entered transform with class app/other/Plain",
                                "I0 V-INST: transforming app/other/Plain",
                                "I0 V-INST: success transforming app/other/Plain"}));
}

TEST_F(Transformer, DumpsTheReceivedBytesBeforeTheRewrite) {
  // classFile gives the same bytes for the same names, so this equals what load() passes in.
  const Bytes received = classFile("app/dumped/Thing", "java/lang/Object");
  EXPECT_EQ(load("app/dumped/Thing"), "rewritten");
  ASSERT_EQ(rewriter_.requests.size(), 1u);
  EXPECT_TRUE(rewriter_.requests[0].toWrite);
  // The slashes of the class name become folders below the dump path, and ".pre.class" marks the
  // bytes from before the rewrite.
  std::ifstream in(root_ / "dumps" / "app" / "dumped" / "Thing.pre.class", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Built from iterators, since the class file contains zero bytes that would end a C string.
  EXPECT_EQ(text.str(), std::string(received.begin(), received.end()));
}

TEST_F(Transformer, AnUnwritableDumpFolderStopsTheRewrite) {
  // A regular file stands where the dump folder should be, so no folder can be created beneath it.
  std::ofstream(root_ / "file") << "x";
  vm_->config()->setPathToWriteExperimentalClasses((root_ / "file").string());
  const Bytes received = classFile("app/dumped/Thing", "java/lang/Object");
  EXPECT_EQ(load("app/dumped/Thing"), "");  // no replacement: the bytes load as received
  // The dump is written first, and its failure ends the transform before the rewriter is asked.
  EXPECT_TRUE(rewriter_.calls.empty());
  EXPECT_EQ(takeLines(),
            Lines{"E0 NLI: transform error - failed to write pre-class file to disk for: app/dumped/Thing"});
}

TEST_F(Transformer, ANameThatWouldLeaveTheDumpFolderIsNotDumped) {
  // The name passes the app/dumped/ rule, but from dumps/app/dumped the three parent steps lead to
  // root_, hence the check for escaped.pre.class there.
  EXPECT_EQ(load("app/dumped/../../../escaped"), "rewritten");
  ASSERT_EQ(rewriter_.requests.size(), 1u);
  // The rewrite itself goes ahead; the cleared flag keeps the rewriter from writing a dump under
  // the same name.
  EXPECT_FALSE(rewriter_.requests[0].toWrite);
  EXPECT_EQ(takeLines(),
            Lines{"E0 Class dump refused, the class name is not a safe path: app/dumped/../../../escaped"});
  EXPECT_FALSE(fs::exists(root_ / "escaped.pre.class"));
  EXPECT_FALSE(fs::exists(root_ / "dumps"));
}

TEST_F(Transformer, FailuresAndSwitches) {
  rewriter_.answer = false;
  EXPECT_EQ(load("com/dunmere/lorvik/agent/a/zor/SDU"), "");
  EXPECT_EQ(takeLines(), Lines{"E0 Failed to instrument SDU class."});
  // A failure of a class outside the filter is not retried.
  EXPECT_EQ(load("app/other/Plain"), "");
  // One call for SDU and one for Plain; a retry would have made it three.
  EXPECT_EQ(rewriter_.calls.size(), 2u);
  EXPECT_TRUE(takeLines().empty());

  rewriter_.answer = true;
  rewriter_.calls.clear();
  vm_->config()->setDisableInst(true);
  load("app/other/Plain");
  vm_->config()->setDisableInst(false);
  // With no rewriter installed a load must pass quietly, just as with instrumentation disabled.
  // The checks below cover both loads together.
  Zor::ClassRewriter::install(nullptr);
  load("app/other/Plain");
  Zor::ClassRewriter::install(&rewriter_);
  EXPECT_TRUE(rewriter_.calls.empty());
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(Transformer, UnreadableBytesOnlyCostTheTypeTests) {
  const std::string garbage = "not a class file";
  jint outLength = 0;
  unsigned char* outData = nullptr;
  Zor::ClassBytes bytes(nullptr, static_cast<int>(garbage.size()),
                        reinterpret_cast<const unsigned char*>(garbage.data()), &outLength, &outData);
  Zor::Loader loader(nullptr, nullptr, false);
  // The class name is handed in separately, so the rewriter still receives it although it cannot
  // be read from the bytes.
  Zor::RozLiteInstrumentor::instance()->transform(loader, "app/other/Broken", Zor::Class::invalid, bytes);
  // 16 is the length of the garbage text; the failed parse costs one error line and does not stop
  // the transform.
  EXPECT_EQ(takeLines(), Lines{"E0 T failed to extract name (16 bytes)"});
  EXPECT_EQ(rewriter_.calls, Lines{"class app/other/Broken"});
}

TEST_F(Transformer, RetransformBanRules) {
  Zor::RozLiteInstrumentor* t = Zor::RozLiteInstrumentor::instance();
  for (const char* name : {"java/lang/reflect/Method", "sun/reflect/Generated1", "jdk/internal/reflect/X"}) {
    EXPECT_TRUE(Zor::RozLiteInstrumentor::isReflectClass(name)) << name;
    EXPECT_TRUE(t->isRetransformBanned(name)) << name;
  }
  // The package rule includes the trailing slash, so a class whose name merely begins with the
  // same letters is not a reflection class.
  EXPECT_FALSE(Zor::RozLiteInstrumentor::isReflectClass("java/lang/reflectX"));
  EXPECT_FALSE(t->isRetransformBanned("app/user/Service"));
  // LambdaForm classes are banned until a first load shows the module system.
  EXPECT_TRUE(t->noModuleSystem());
  EXPECT_TRUE(t->isRetransformBanned("java/lang/invoke/LambdaForm$MH"));
  // Seeing this class by name is enough to show the module system, and it lifts the LambdaForm ban
  // checked just above.
  load("java/lang/Module");
  EXPECT_FALSE(t->noModuleSystem());
  EXPECT_FALSE(t->isRetransformBanned("java/lang/invoke/LambdaForm$MH"));
}

// Last: the switch is final for the process.
TEST_F(Transformer, ADormantAgentStopsAllRewriting) {
  load("app/other/Plain");
  // Proves that the class is rewritten before the switch, so an unchanged count afterwards means
  // something.
  EXPECT_EQ(rewriter_.calls.size(), 1u);
  Zor::RozLiteInstrumentor::instance()->stopRewriting();
  load("app/other/Plain");
  // SDU reaches the rewriter by a call of its own, so it is loaded too, to show that the switch
  // covers both routes.
  load("com/dunmere/lorvik/agent/a/zor/SDU");
  EXPECT_EQ(rewriter_.calls.size(), 1u);
}

}  // namespace roz_transformer_test
