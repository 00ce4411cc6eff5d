// The program of a live-test suite. Everything else lives in the suite's
// shared library (OSTREL_JVM_SUITE): the tests, the test agent, GoogleTest
// and one copy of the layers under test. The library starts a JVM that loads
// that same library with -agentpath, and dlopen of a path already loaded
// gives back the loaded object, so the tests run in the copy that saw
// Agent_OnLoad and every event since.
//
// libjvm.so (from --jdk, else JAVA_HOME) is opened before the suite library:
// the layer reads HotSpot's tables while its library loads, as it does when
// a JVM loads the agent.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string jdk;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--jdk") == 0) jdk = argv[i + 1];
  }
  if (jdk.empty() && std::getenv("JAVA_HOME") != nullptr) jdk = std::getenv("JAVA_HOME");
  if (!jdk.empty()) {
    std::string lib = jdk + "/lib/server/libjvm.so";
    if (dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), dlerror());
      return 2;
    }
  }
  void* suite = dlopen(OSTREL_JVM_SUITE, RTLD_NOW);
  if (suite == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", OSTREL_JVM_SUITE, dlerror());
    return 2;
  }
  using Main = int (*)(int, char**);
  auto run = reinterpret_cast<Main>(dlsym(suite, "ostrel_jvm_suite_main"));
  if (run == nullptr) {
    std::fprintf(stderr, "%s has no ostrel_jvm_suite_main\n", OSTREL_JVM_SUITE);
    return 2;
  }
  return run(argc, argv);
}
