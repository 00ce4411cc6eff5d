// The loader inside a plain process (no JVM): detection without a JVM library,
// detection of the other JVM kinds through fake JVM libraries, the forwarding
// table and the native defaults. Each scenario runs in a forked child, because
// the loader reads the JVM library once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "loader/JNIDelegation.h"
#include "loader/JavaAgent.h"
#include "platform/symbols/ElfFile.h"
#include "support/TempDir.h"

namespace {

using OnLoad = jint (*)(JavaVM*, char*, void*);
using OnUnload = void (*)(JavaVM*);

// Runs `body` in a child process and returns what it wrote to standard output.
std::string runIsolated(const std::function<void()>& body) {
  // The pipe is created before the fork so that both processes hold its ends. A failure here
  // returns a text that no expectation equals, so the calling test fails with the reason in view.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Anything still buffered in stdout would be copied into the child by fork and then flushed by
  // the child into the pipe, mixing test runner output into the result.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 1 itself is redirected, so text printed by the libraries the child opens is
    // captured along with the body's own printf output.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    body();
    fflush(stdout);
    // _exit skips stdio flushing, hence the fflush before it. It also skips exit handlers and
    // static destructors, which belong to the test runner's process and must not run a second time
    // in its forked copy.
    _exit(0);
  }
  // The parent has to give up its write end: read reports end of file once no writer is left, and
  // the loop below would otherwise wait forever.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reading to end of file comes before waitpid. In the other order a child that fills the pipe
  // would block in write while the parent blocks waiting for its exit.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash or a nonzero exit code adds a marker, so a child that printed all the expected text
  // and then died still fails the exact comparison.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
  return out;
}

// The failure text goes to stdout and therefore into the captured string, where the failed
// comparison shows it. RTLD_GLOBAL puts the library's symbols in the scope searched for libraries
// opened later.
void* openOrSay(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) printf("cannot open %s: %s\n", path.c_str(), dlerror());
  return handle;
}

// Resolves the entry point by name in the opened copy of the loader, not in code linked into the
// test. The VM pointer is null throughout, and the cast is needed because the entry point takes a
// non-const char*.
void callOnLoad(void* quenta, const char* entry, const char* options) {
  auto onLoad = reinterpret_cast<OnLoad>(dlsym(quenta, entry));
  printf("result=%d\n", onLoad(nullptr, const_cast<char*>(options), nullptr));
}

// Both messages are whole lines with their newline, since the tests join them into the exact
// output expected, where order and repetition count.
const char kReadJvm[] = "[Varneth Agent ERROR] Unable to read jvm library\n";
const char kUnknown[] = "[Varneth Agent ERROR] Unknown JVM detected!\n";

}  // namespace

TEST(JNIDelegation, TableHoldsTheTwentyTwoNativeNames) {
  ASSERT_EQ(JNIDelegation::jniFunctionsCount(), 22);
  std::set<std::string> names;
  for (int i = 0; i < JNIDelegation::jniFunctionsCount(); ++i) {
    // Each name goes into a set, so the size check after the loop also proves that no two indexes
    // share a name.
    std::string name = JNIDelegation::jniFunctionName(i);
    names.insert(name);
    if (i == 0) {
      EXPECT_EQ(name, "Java_com_stelloq_Tester_atp");
    } else {
      // rfind with start position 0 can match at offset 0 alone, which makes this a starts-with
      // check.
      EXPECT_EQ(name.rfind("Java_com_dunmere_lorvik_agent_", 0), 0u) << name;
    }
  }
  EXPECT_EQ(names.size(), 22u);
  EXPECT_STREQ(JNIDelegation::jniFunctionName(JNIDelegation::kFgFI),
               "Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI");
  EXPECT_STREQ(JNIDelegation::jniFunctionName(JNIDelegation::kAODIgII),
               "Java_com_dunmere_lorvik_agent_a_zor_AODI_gII");
  // The valid indexes are 0 to 21. The two values just outside, -1 and 22, must give null instead
  // of reading beyond the table.
  EXPECT_EQ(JNIDelegation::jniFunctionName(-1), nullptr);
  EXPECT_EQ(JNIDelegation::jniFunctionName(22), nullptr);
}

// Works on the table linked into the test process, with no child. The marker is never called; its
// address merely serves as a recognisable value. The closing initialize leaves the slots empty
// again.
TEST(JNIDelegation, BindAndClear) {
  int marker = 0;
  JNIDelegation::bindJNIFunction(JNIDelegation::kMHcm, &marker);
  EXPECT_EQ(JNIDelegation::function(JNIDelegation::kMHcm), &marker);
  JNIDelegation::bindJNIFunction(99, &marker);  // ignored
  JNIDelegation::initialize();
  for (int i = 0; i < JNIDelegation::jniFunctionsCount(); ++i) EXPECT_EQ(JNIDelegation::function(i), nullptr);
}

// Compares sets for equality, so an entry point that is not exported and a helper that leaks out
// of the library both fail. The names come from the library's ELF symbol table and not from dlsym,
// which could not list unexpected ones.
TEST(Loader, ExportsExactlyTheEntryPointsAndTheNativesOfTheTable) {
  ZizoDude::ElfFile file(ZizoDude::ElfFile::parse(LOADER_TEST_QUENTA));
  ASSERT_NE(file.symbols(), nullptr);
  std::set<std::string> exported;
  for (const auto& [name, symbol] : *file.symbols()) {
    // Testing for "not local" lets weak symbols count as exported too. The section index check
    // below drops imports, which are global and visible but defined elsewhere.
    bool global = ELF64_ST_BIND(symbol.st_info) != STB_LOCAL;
    bool visible = ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT;
    if (global && visible && symbol.st_shndx != SHN_UNDEF) exported.insert(name);
  }
  std::set<std::string> expected = {"Agent_OnLoad", "Agent_OnAttach", "Agent_OnUnload"};
  // Three entry points and the 22 table names make 25 expected exports.
  for (int i = 0; i < JNIDelegation::jniFunctionsCount(); ++i)
    expected.insert(JNIDelegation::jniFunctionName(i));
  EXPECT_EQ(exported, expected);
}

TEST(Sorvat, EnableZingMustBeAWholeItemAtItsFirstOccurrence) {
  struct {
    const char* options;
    bool enabled;
  } cases[] = {
      {"enable.zing", true},
      {"a=1,enable.zing", true},
      {"enable.zing,a=1", true},
      {"a=1,enable.zing,b=2", true},
      {nullptr, false},
      {"", false},
      {"xenable.zing", false},
      {"enable.zingy", false},
      {"enable.zing=true", false},
      {"a=enable.zing", false},
      // Only the first occurrence counts.
      {"my.enable.zing,enable.zing", false},
  };
  // The name must be bounded by the start or a comma on the left and by a comma or the end on the
  // right. In "my.enable.zing,enable.zing" the first hit is at offset 3 after a dot, so the answer
  // is false although the second item would qualify.
  for (const auto& c : cases) {
    EXPECT_EQ(Sorvat::sorvatEnabled(c.options), c.enabled) << (c.options ? c.options : "(null)");
  }
}

// The result is 0, the value of JNI_OK, even when no JVM is recognised, so a failed load shows in
// the messages alone. The second load repeats the "unknown" line but not the read failure.
TEST(Loader, WithoutAJvmLibraryEveryLoadFailsAndTheReadFailureIsReportedOnce) {
  std::string out = runIsolated([] {
    void* quenta = openOrSay(LOADER_TEST_QUENTA);
    if (quenta == nullptr) return;
    reinterpret_cast<OnUnload>(dlsym(quenta, "Agent_OnUnload"))(nullptr);  // before any load: nothing
    callOnLoad(quenta, "Agent_OnLoad", "enable.zing");
    callOnLoad(quenta, "Agent_OnAttach", nullptr);
    // Unloading after two failed loads must print nothing as well: the expected text ends with the
    // second result line.
    reinterpret_cast<OnUnload>(dlsym(quenta, "Agent_OnUnload"))(nullptr);
  });
  EXPECT_EQ(out, std::string(kReadJvm) + kUnknown + "result=0\n" + kUnknown + "result=0\n");
}

// No load entry point is called here, so nothing has filled the forwarding table and each native
// has to answer by itself. The function types must match the natives' real signatures, because the
// calls go through casts that the compiler cannot check.
TEST(Loader, UnboundNativesAnswerTheirDefaults) {
  std::string out = runIsolated([] {
    void* quenta = openOrSay(LOADER_TEST_QUENTA);
    if (quenta == nullptr) return;
    auto fn = [&](const char* name) { return dlsym(quenta, name); };
    using IntStr = jint (*)(JNIEnv*, jclass, jint, jstring);
    using IntStrInt = jint (*)(JNIEnv*, jclass, jint, jstring, jint);
    using Cc = jlong (*)(JNIEnv*, jclass, jstring, jstring, jboolean);
    using Cm = jint (*)(JNIEnv*, jclass, jlong, jstring, jstring, jstring, jstring, jstring, jobjectArray,
                        jint, jint, jint, jint, jlong);
    using Cctx = jint (*)(JNIEnv*, jclass, jlong, jstring, jint);
    using Hash = jlong (*)(JNIEnv*, jclass, jstring);
    using IH = jstring (*)(JNIEnv*, jclass, jstring, jstring, jstring, jstring, jboolean, jobjectArray);
    using XHh = jstring (*)(JNIEnv*, jclass, jobject, jint, jobject);
    using Bytes = jbyteArray (*)(JNIEnv*, jclass, jbyteArray, jint, jstring);
    using Pi = jbyteArray (*)(JNIEnv*, jclass, jbyteArray, jint, jstring, jint);
    using Void = void (*)(JNIEnv*, jclass);
    // The two integer getters answer -1, unlike cm and cctx below, whose default is 0.
    printf("gFI=%d\n", reinterpret_cast<IntStr>(fn("Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI"))(
                           nullptr, nullptr, 1, nullptr));
    printf("gII=%d\n", reinterpret_cast<IntStrInt>(fn("Java_com_dunmere_lorvik_agent_a_zor_AODI_gII"))(
                           nullptr, nullptr, 1, nullptr, 2));
    printf("cc=%lld\n",
           static_cast<long long>(reinterpret_cast<Cc>(fn("Java_com_dunmere_lorvik_agent_a_h_MH_cc"))(
               nullptr, nullptr, nullptr, nullptr, JNI_TRUE)));
    printf("cm=%d\n",
           reinterpret_cast<Cm>(fn("Java_com_dunmere_lorvik_agent_a_h_MH_cm"))(
               nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 2, 3, 4, 5));
    printf("cctx=%d\n", reinterpret_cast<Cctx>(fn("Java_com_dunmere_lorvik_agent_a_h_MH_cctx"))(
                            nullptr, nullptr, 1, nullptr, 2));
    printf("jniHash=%lld\n",
           static_cast<long long>(reinterpret_cast<Hash>(
               fn("Java_com_dunmere_lorvik_agent_UniversalHasher_jniHash"))(nullptr, nullptr, nullptr)));
    // The expected "(nil)" is how glibc prints a null pointer with %p.
    printf("iH=%p\n", static_cast<void*>(reinterpret_cast<IH>(fn("Java_com_dunmere_lorvik_agent_a_h_AH_iH"))(
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, JNI_FALSE, nullptr)));
    printf("XH.h=%p\n",
           static_cast<void*>(reinterpret_cast<XHh>(fn("Java_com_dunmere_lorvik_agent_a_h_XH_h"))(
               nullptr, nullptr, nullptr, 1, nullptr)));
    printf("XH.i=%p\n",
           static_cast<void*>(reinterpret_cast<Bytes>(fn("Java_com_dunmere_lorvik_agent_a_h_XH_i"))(
               nullptr, nullptr, nullptr, 1, nullptr)));
    printf("P.i=%p\n", static_cast<void*>(reinterpret_cast<Pi>(fn("Java_com_dunmere_lorvik_agent_a_b_P_i"))(
                           nullptr, nullptr, nullptr, 1, nullptr, 2)));
    printf("CH.i=%p\n",
           static_cast<void*>(reinterpret_cast<Bytes>(fn("Java_com_dunmere_lorvik_agent_a_h_CH_i"))(
               nullptr, nullptr, nullptr, 1, nullptr)));
    // A void native has no value to compare. The line printed after both calls is the evidence
    // that they returned.
    reinterpret_cast<Void>(fn("Java_com_stelloq_Tester_atp"))(nullptr, nullptr);
    reinterpret_cast<Void>(fn("Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_sCHIC"))(nullptr, nullptr);
    printf("void natives returned\n");
  });
  EXPECT_EQ(out,
            "gFI=-1\ngII=-1\ncc=0\ncm=0\ncctx=0\njniHash=0\niH=(nil)\nXH.h=(nil)\nXH.i=(nil)\nP.i=(nil)\n"
            "CH.i=(nil)\nvoid natives returned\n");
}

// The loader looks for its sibling in its own folder, so it is copied next to the recording agent,
// which takes the file name expected for J9. The "RA" lines are printed by that agent and show
// what reached it.
TEST(Loader, DetectsJ9ByItsJvmLibraryAndForwardsToTheSiblingLibrary) {
  ostrel_test::TempDir dir;
  std::string quentaPath = dir.copyIn(LOADER_TEST_QUENTA, "libQuenta.so");
  dir.copyIn(LOADER_TEST_RECORDING_AGENT, "libPelmar.so");
  std::string out = runIsolated([&] {
    // The fake JVM library is opened before the first load call, since detection takes place
    // during that call and looks at what the process has loaded.
    if (openOrSay(LOADER_TEST_FAKE_J9) == nullptr) return;
    void* quenta = openOrSay(quentaPath);
    if (quenta == nullptr) return;
    callOnLoad(quenta, "Agent_OnLoad", "a=1,enable.zing");
    callOnLoad(quenta, "Agent_OnAttach", "b=2");
    // Forwarded with every argument, the 12-argument native included.
    using Cm = jint (*)(JNIEnv*, jclass, jlong, jstring, jstring, jstring, jstring, jstring, jobjectArray,
                        jint, jint, jint, jint, jlong);
    auto cm = reinterpret_cast<Cm>(dlsym(quenta, "Java_com_dunmere_lorvik_agent_a_h_MH_cm"));
    // The values expose mistakes in passing: -9876543210 does not fit in 32 bits, 2147483647 is
    // the largest jint, and 2, -3, 4 would reveal a swapped order. The 4242 that comes back
    // differs from the unbound default 0, so the return value is forwarded too.
    printf("cm=%d\n", cm(nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 2, -3, 4,
                         2147483647, -9876543210LL));
    reinterpret_cast<OnUnload>(dlsym(quenta, "Agent_OnUnload"))(nullptr);
  });
  EXPECT_EQ(out,
            "RA Agent_OnLoad options=a=1,enable.zing jvmti=none reserved=null\nresult=0\n"
            "RA Agent_OnAttach options=b=2 jvmti=none reserved=null\nresult=0\n"
            "RA MH.cm -1 null null null null null null 2 -3 4 2147483647 -9876543210\ncm=4242\n"
            "RA Agent_OnUnload\n");
}

// Three loads share one process. The first two are refused, for null options and for an item that
// merely starts with the name, and the third succeeds, so a refusal is not remembered and the
// options are examined on each load.
TEST(Loader, DetectsZingOnlyWhenTheOptionsAskForIt) {
  ostrel_test::TempDir dir;
  std::string quentaPath = dir.copyIn(LOADER_TEST_QUENTA, "libQuenta.so");
  dir.copyIn(LOADER_TEST_RECORDING_AGENT, "libSorvat.so");
  std::string out = runIsolated([&] {
    if (openOrSay(LOADER_TEST_FAKE_ZING) == nullptr) return;
    void* quenta = openOrSay(quentaPath);
    if (quenta == nullptr) return;
    callOnLoad(quenta, "Agent_OnLoad", nullptr);
    callOnLoad(quenta, "Agent_OnLoad", "enable.zingx");
    callOnLoad(quenta, "Agent_OnLoad", "x=1,enable.zing");
  });
  EXPECT_EQ(out, std::string(kUnknown) + "result=0\n" + kUnknown + "result=0\n" +
                     "RA Agent_OnLoad options=x=1,enable.zing jvmti=none reserved=null\nresult=0\n");
}

TEST(Loader, AMissingSiblingLibraryIsReportedWithItsPath) {
  ostrel_test::TempDir dir;
  std::string quentaPath = dir.copyIn(LOADER_TEST_QUENTA, "libQuenta.so");
  std::string out = runIsolated([&] {
    // Set inside the child, so the test process keeps its own environment.
    setenv("LIBPATH", "/lib/path/value", 1);
    if (openOrSay(LOADER_TEST_FAKE_J9) == nullptr) return;
    void* quenta = openOrSay(quentaPath);
    if (quenta == nullptr) return;
    callOnLoad(quenta, "Agent_OnLoad", "a=1");
  });
  // The message names the full path tried, the LIBPATH value and the loader's folder, then appends
  // the dynamic loader's own error text. The load still returns 0.
  std::string expected =
      "[Varneth Agent ERROR] Unable to load " + dir.path() +
      "/libPelmar.so. (LIBPATH: /lib/path/value) (AP: " + dir.path() + ") " + dir.path() +
      "/libPelmar.so: cannot open shared object file: No such file or directory\nresult=0\n";
  EXPECT_EQ(out, expected);
}

TEST(Loader, AnExportedDetectionSymbolIsFoundWithoutReadingTheJvmLibraryFile) {
  ostrel_test::TempDir dir;
  std::string quentaPath = dir.copyIn(LOADER_TEST_QUENTA, "libQuenta.so");
  dir.copyIn(LOADER_TEST_RECORDING_AGENT, "libOstrel.so");
  std::string jvmPath = dir.copyIn(LOADER_TEST_FAKE_HOTSPOT, "libjvm.so");
  std::string out = runIsolated([&] {
    // The copy is opened before it is unlinked, because an existing mapping outlives the removal
    // of its file. Using a copy keeps the built library intact for other tests.
    if (openOrSay(jvmPath) == nullptr) return;
    // With its file gone, the library can be known only through the dynamic
    // loader: reading the file would fail and report "Unable to read".
    unlink(jvmPath.c_str());
    void* quenta = openOrSay(quentaPath);
    if (quenta == nullptr) return;
    callOnLoad(quenta, "Agent_OnLoad", "a=1");
  });
  EXPECT_EQ(out, "RA Agent_OnLoad options=a=1 jvmti=none reserved=null\nresult=0\n");
}

TEST(Loader, ADetectionSymbolTheJvmLibraryDoesNotExportIsFoundInItsFile) {
  ostrel_test::TempDir dir;
  std::string quentaPath = dir.copyIn(LOADER_TEST_QUENTA, "libQuenta.so");
  dir.copyIn(LOADER_TEST_RECORDING_AGENT, "libPelmar.so");
  std::string out = runIsolated([&] {
    void* jvm = openOrSay(LOADER_TEST_FAKE_J9_HIDDEN);
    if (jvm == nullptr) return;
    // Records the precondition in the output: "exported=0" proves that dlsym cannot see the
    // symbol, so the detection that follows must have used the file's symbol table.
    printf("exported=%d\n", dlsym(jvm, "JVM_GetPortLibrary") != nullptr ? 1 : 0);
    void* quenta = openOrSay(quentaPath);
    if (quenta == nullptr) return;
    callOnLoad(quenta, "Agent_OnLoad", "b=2");
  });
  EXPECT_EQ(out, "exported=0\nRA Agent_OnLoad options=b=2 jvmti=none reserved=null\nresult=0\n");
}

// The Zing agent is in place and the options ask for it, so a wrong detection would show up as an
// "RA" line. The "unknown" message therefore means that the symbol itself was rejected.
TEST(Loader, ASymbolExportedOnlyByALibraryTheJvmLibraryNeedsDoesNotCount) {
  ostrel_test::TempDir dir;
  std::string quentaPath = dir.copyIn(LOADER_TEST_QUENTA, "libQuenta.so");
  dir.copyIn(LOADER_TEST_RECORDING_AGENT, "libSorvat.so");
  std::string out = runIsolated([&] {
    void* jvm = openOrSay(LOADER_TEST_FAKE_ZING_IN_DEPENDENCY);
    if (jvm == nullptr) return;
    // dlsym on a handle also searches the library's dependencies, so this prints 1. A detection
    // based on that answer alone would take the dependency's symbol for the JVM's own.
    printf("reachable=%d\n", dlsym(jvm, "JVM_IsZingVM") != nullptr ? 1 : 0);
    void* quenta = openOrSay(quentaPath);
    if (quenta == nullptr) return;
    callOnLoad(quenta, "Agent_OnLoad", "enable.zing");
  });
  EXPECT_EQ(out, std::string("reachable=1\n") + kUnknown + "result=0\n");
}
