// The relevant-frame search on real Java stacks: the answers of a second
// search over the same methods are those the JVM would give, read from the
// methods' records without asking the JVM again, and the filter answers
// are read fresh from the class records at every search.

#include "HitsLiveFixture.h"

#include <jni.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hits/ClassCacheRead.h"
#include "jvm/Method.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/JdkClasses.h"

#include <gtest/gtest.h>

namespace {

// Stops right after the relevant-frame search: it builds no request key.
class SearchOnly : public HitHandler {
 public:
  SearchOnly(const Wiring& wiring, Zor::Thread& thread, DiagLogger& trace)
      : HitHandler(wiring, Key::EXCEPTION, thread, trace, 0, false, false) {}
  bool initRequestKey() override { return false; }
  bool doWork() override { return false; }
};

class RelevantFramesLive : public hitslive::HitsLiveFixture {
 protected:
  RelevantFramesLive() : HitsLiveFixture("RelevantFramesLive") {}

  void SetUp() override {
    HitsLiveFixture::SetUp();
    if (HasFatalFailure()) return;
    JNINativeMethod native{const_cast<char*>("ownNative"), const_cast<char*>("()V"),
                           reinterpret_cast<void*>(&hitslive::nativeHit)};
    ASSERT_EQ(jvmtest::env()->RegisterNatives(hits_, &native, 1), JNI_OK);
  }

  // What the search over the stack of Hits.<entry>()V found.
  std::string search(const char* entry) {
    std::string trace;
    int userFrame = -1;
    std::function<void(JNIEnv*)> body = [&](JNIEnv* env) {
      Zor::Context ctx(env);
      Zor::Thread thread(&ctx);
      DiagLogger log(0, new std::stringstream());
      SearchOnly handler(wiring_, thread, log);
      handler.work();
      trace = log.text();
      userFrame = handler.firstUserFrame();
    };
    callEntry(entry, body);
    if (trace.find("info(7) found relevant frame") != std::string::npos)
      return "user frame " + std::to_string(userFrame);
    if (trace.find("info(4) class loader is present on the stack") != std::string::npos)
      return "class loader";
    if (trace.find("exited(9) no in filter frame found") != std::string::npos) return "no user frame";
    if (trace.find("error(3) unable to check for class loader") != std::string::npos)
      return "loader check failed";
    return "unexpected: " + trace;
  }

  // The record of a class, held for the test.
  ClassCacheHandle record(const std::string& name) {
    JNIEnv* jni = jvmtest::env();
    jclass ref = jni->FindClass(name.c_str());
    EXPECT_NE(ref, nullptr) << name;
    Zor::Class cls(ctx_.get(), ref, true);
    return readClassCache(cls);
  }
};

// A filter answer of a class record changed for one row, then restored.
struct FlagChange {
  const char* className = nullptr;
  bool ClassCache::*flag = nullptr;
  bool value = false;
};

TEST_F(RelevantFramesLive, ASecondSearchGivesTheJvmsAnswersWithoutAskingItAndSeesTheFilterAsItIsNow) {
  const std::string hits = hitslive::kHits;
  const std::string outside = hits + "$Outside";
  struct Row {
    const char* what;
    const char* entry;
    FlagChange change;  // between the two searches
    const char* first;
    const char* second;
  };
  const std::vector<Row> rows = {
      {"a native frame outside the filter above the user frame",
       "direct",
       {},
       "user frame 1",
       "user frame 1"},
      {"a native frame of a class in the filter", "viaOwnNative", {}, "user frame 1", "user frame 1"},
      {"twenty frames outside the filter above the user frame",
       "underOutside",
       {},
       "user frame 21",
       "user frame 21"},
      {"a class loader's frame above the user frame", "viaLoader", {}, "class loader", "class loader"},
      {"no frame in the filter", "Outside.run", {}, "no user frame", "no user frame"},
      {"the user frame's class excluded after the first search",
       "direct",
       {hitslive::kHits, &ClassCache::exFilter, true},
       "user frame 1",
       "no user frame"},
      {"the user frame's class out of the filter after the first search",
       "direct",
       {hitslive::kHits, &ClassCache::inFilter, false},
       "user frame 1",
       "no user frame"},
      {"the user frame's class banned after the first search",
       "direct",
       {hitslive::kHits, &ClassCache::banned, true},
       "user frame 1",
       "no user frame"},
      {"a class in the filter after the first search",
       "Outside.run",
       {outside.c_str(), &ClassCache::inFilter, true},
       "no user frame",
       "user frame 1"},
  };
  Zor::Class* const loaderType = Zor::Classes::ClassLoader::type;
  ASSERT_NE(loaderType, nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(search(r.entry), r.first);
    ClassCacheHandle changed;
    bool before = false;
    if (r.change.className != nullptr) {
      changed = record(r.change.className);
      ASSERT_NE(changed.get(), nullptr);
      before = changed.get()->*r.change.flag;
      changed.get()->*r.change.flag = r.change.value;
    }
    // Without the class-loader binding every class-loader test fails
    // ("error(3)"): the second search must not make one.
    Zor::Classes::ClassLoader::type = nullptr;
    const std::string second = search(r.entry);
    Zor::Classes::ClassLoader::type = loaderType;
    if (changed.get() != nullptr) changed.get()->*r.change.flag = before;
    EXPECT_EQ(second, r.second);
  }
  EXPECT_EQ(search("underOutside"), "user frame 21") << "every record as it was";
}

// A method whose record holds no answer yet is asked of the JVM: with the
// class-loader binding gone its frame ends the search as it always did, and
// the failed ask keeps nothing.
TEST_F(RelevantFramesLive, AMethodWithoutAKeptAnswerIsAskedOfTheJvm) {
  jmethodID id = jvmtest::env()->GetStaticMethodID(hits_, "direct", "()V");
  ASSERT_NE(id, nullptr);
  Zor::Method method(ctx_.get(), id);
  MethodCache::Handle cache(method.storage());
  ASSERT_NE(cache, Zor::Null);
  cache->setFrameKind(MethodCache::FrameKind::kUnknown);
  Zor::Class* const loaderType = Zor::Classes::ClassLoader::type;
  ASSERT_NE(loaderType, nullptr);
  Zor::Classes::ClassLoader::type = nullptr;
  const std::string answer = search("direct");
  Zor::Classes::ClassLoader::type = loaderType;
  EXPECT_EQ(answer, "loader check failed");
  EXPECT_EQ(count("ERROR: HH: FALSE. Unable to check for class loader."), 1);
  EXPECT_EQ(cache->frameKind(), MethodCache::FrameKind::kUnknown);
  EXPECT_EQ(search("direct"), "user frame 1");
  EXPECT_EQ(cache->frameKind(), MethodCache::FrameKind::kOther) << "kept by the search that could ask";
}

}  // namespace
