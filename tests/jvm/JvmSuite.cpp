// The harness of a live-test suite, in the suite's library with the tests
// and the test agent (see JvmLauncher.cpp). It starts one JVM in this
// process with JNI_CreateJavaVM, from the JDK given by --jdk (or JAVA_HOME,
// already opened by the launcher), so one build serves every JDK. The JVM
// loads this very library as its agent with -agentpath (its options from
// --agent-options) and the stand-in jar on the boot class path, and runs with
// -Xcheck:jni and the options given with --jvm-option.
// Tests run on a thread of their own with a large stack: HotSpot does not
// like to be created on the process's primordial thread.

#include "JvmTest.h"

#include "config/LayerServices.h"
#include "platform/IPCLockImpl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace jvmtest {

namespace {

JavaVM* theVm = nullptr;
JNIEnv* theEnv = nullptr;
std::string jdkHome;
std::string agentOptions;
// Searched before the stand-in jar: other builds of some stand-in classes.
std::string bootPrepend;
// Further JVM options (--jvm-option, repeatable): a collector, a heap layout.
std::vector<std::string> jvmOptions;
// A lock file held for the process's life (--exclusive).
std::string exclusiveLock;
std::vector<std::function<void()>>& deathChecks() {
  static std::vector<std::function<void()>> checks;
  return checks;
}

// This library's own path, for -agentpath: the JVM's dlopen of it gives back
// the library already loaded.
std::string ownPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  return info.dli_fname;
}

class JvmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string lib = jdkHome + "/lib/server/libjvm.so";
    void* jvm = dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
    ASSERT_NE(jvm, nullptr) << lib << " was not loaded by the launcher";
    using CreateFn = jint(JNICALL*)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateFn>(dlsym(jvm, "JNI_CreateJavaVM"));
    ASSERT_NE(create, nullptr);

    std::vector<std::string> texts = {
        "-Xcheck:jni",
        "-agentpath:" + ownPath() + "=" + agentOptions,
        "-Xbootclasspath/a:" + (bootPrepend.empty() ? "" : bootPrepend + ":") +
            std::string(OSTREL_RT_SUP_JAR),
        "-Djava.class.path=" + probeClasses() + ":" + OSTREL_DEBUG_CLASSES,
        "-Xmx256m",
    };
    texts.insert(texts.end(), jvmOptions.begin(), jvmOptions.end());
    std::vector<JavaVMOption> options(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) options[i].optionString = const_cast<char*>(texts[i].c_str());
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    ASSERT_EQ(create(&theVm, &env, &args), JNI_OK);
    theEnv = static_cast<JNIEnv*>(env);
  }

  void TearDown() override {
    if (theVm == nullptr) return;
    theVm->DestroyJavaVM();
    theVm = nullptr;
    theEnv = nullptr;
    for (auto& check : deathChecks()) check();
  }
};

// A test whose JVM reads folders fixed in the build tree (the boot class
// path's, which must exist when the JVM starts) names a lock file beside
// them (--exclusive): a second run of the same test from the same build, by
// another ctest at the same time, waits for the first to end instead of
// emptying the folders under it. The lock goes with the process.
bool holdExclusively(const std::string& path) {
  const std::filesystem::path file(path);
  try {
    // Never released: the lock goes when the process ends.
    auto* lock = new IPCLockImpl(file.parent_path().string(), file.filename().string(), false);
    return lock->lockImpl() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

int runTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--jdk") == 0 && i + 1 < argc)
      jdkHome = argv[++i];
    else if (std::strcmp(argv[i], "--agent-options") == 0 && i + 1 < argc)
      agentOptions = argv[++i];
    else if (std::strcmp(argv[i], "--boot-prepend") == 0 && i + 1 < argc)
      bootPrepend = argv[++i];
    else if (std::strcmp(argv[i], "--jvm-option") == 0 && i + 1 < argc)
      jvmOptions.push_back(argv[++i]);
    else if (std::strcmp(argv[i], "--exclusive") == 0 && i + 1 < argc)
      exclusiveLock = argv[++i];
  }
  if (jdkHome.empty() && std::getenv("JAVA_HOME") != nullptr) jdkHome = std::getenv("JAVA_HOME");
  if (jdkHome.empty() && !::testing::GTEST_FLAG(list_tests)) {
    std::fprintf(stderr, "usage: %s --jdk <home> [--agent-options <options>] [gtest flags]\n", argv[0]);
    return 2;
  }
  if (!exclusiveLock.empty() && !::testing::GTEST_FLAG(list_tests) && !holdExclusively(exclusiveLock)) {
    std::fprintf(stderr, "cannot lock %s: %s\n", exclusiveLock.c_str(), std::strerror(errno));
    return 2;
  }
  if (!jdkHome.empty()) ::testing::AddGlobalTestEnvironment(new JvmEnvironment());
  return RUN_ALL_TESTS();
}

}  // namespace

JavaVM* vm() {
  return theVm;
}
JNIEnv* env() {
  return theEnv;
}
void atVmDeath(std::function<void()> check) {
  deathChecks().push_back(std::move(check));
}

int indexOf(const std::vector<std::string>& lines, const std::string& text, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == text) return static_cast<int>(i);
  }
  return -1;
}

int count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += (l == text) ? 1 : 0;
  return n;
}

std::string probeClasses() {
  return OSTREL_PROBE_CLASSES;
}

void runJavaThread(const char* name) {
  JNIEnv* jni = env();
  jclass probe = jni->FindClass("ostrel/test/Probe");
  ASSERT_NE(probe, nullptr);
  jstring text = jni->NewStringUTF(name);
  jni->CallStaticVoidMethod(probe, jni->GetStaticMethodID(probe, "runThread", "(Ljava/lang/String;)V"), text);
  EXPECT_FALSE(jni->ExceptionCheck());
  jni->DeleteLocalRef(text);
  jni->DeleteLocalRef(probe);
}

void systemGc() {
  JNIEnv* jni = env();
  jclass system = jni->FindClass("java/lang/System");
  jni->CallStaticVoidMethod(system, jni->GetStaticMethodID(system, "gc", "()V"));
  EXPECT_FALSE(jni->ExceptionCheck());
  jni->DeleteLocalRef(system);
}

void onNativeThread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

std::string captureStdout(const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/ostrel-stdout-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    body();
    return std::string();
  }
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

}  // namespace jvmtest

// Called by the launcher, with its arguments.
extern "C" JNIEXPORT int ostrel_jvm_suite_main(int argc, char** argv) {
  int result = 1;
  // What the agent's start-up installs in the layers below the configuration.
  LayerServices::install();
  // 16 MiB of stack for the thread that creates and uses the JVM.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 16u << 20);
  struct Args {
    int argc;
    char** argv;
    int* result;
  } args{argc, argv, &result};
  pthread_t thread;
  pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* a = static_cast<Args*>(p);
        *a->result = jvmtest::runTests(a->argc, a->argv);
        return nullptr;
      },
      &args);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return result;
}
