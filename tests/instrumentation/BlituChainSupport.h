#pragma once

// Classes rewritten by the capture engine's method chain as the class
// rewriter runs it (every method through the profile and the method
// instrumentor), for the scanners' tests: which methods got a frame, and
// the bytes before and after.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VisitorTestSupport.h"
#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodInstrumentor.h"
#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"
#include "support/TempDir.h"

namespace blitu_test {

struct ChainRewrite {
  bool ok = false;
  std::vector<unsigned char> bytes;
  // name + descriptor -> frame id (0: no frame tracking).
  std::map<std::string, int> frames;
};

// Frame ids need the JVM layer's table of locals codes; the frame-slot
// classes of the runtime dispatch need folders that outlive every test of
// the process (the generator keeps the first ones it finds).
inline void prepareChainRewrites(bool runtimeDispatch) {
  if (Zor::Method::localTables == nullptr) Zor::Method::localTables = new ZizoDude::GrowablePointersArray();
  Zor::Configuration* config = Zor::VM::Instance::inst()->config();
  if (config->packagePrefix().empty()) config->setPackagePrefix("com/dunmere/lorvik/agent/a/zor");
  if (runtimeDispatch && config->sharedBootClasspath().empty()) {
    static ostrel_test::TempDir* folders = new ostrel_test::TempDir();
    config->setSharedBootClasspath(folders->path());
    config->setAgentTempPath(folders->path());
    std::filesystem::create_directories(config->bootClasspath());
  }
  config->setDisableRuntimeInst(!runtimeDispatch);
}

inline ChainRewrite rewriteWithChain(const std::vector<unsigned char>& bytes, bool userClass,
                                     bool throwableClass = false) {
  ChainRewrite r;
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  if (!c) return r;
  InstrumentationProfile profile(*c, nullptr, false, userClass, throwableClass, false, 4);
  for (unsigned i = 0; i < c->methods.size(); ++i) {
    RUD::Method& m = c->methods[i];
    MethodInstrumentor instrumentor = profile.profile(m);
    if (!instrumentor.apply()) return r;
    r.frames[m.name + m.descriptor] = instrumentor.frameId() > 0 ? instrumentor.frameId() : 0;
  }
  bool ok = false;
  r.bytes = writeClass(*c, &ok);
  r.ok = ok;
  return r;
}

}  // namespace blitu_test
