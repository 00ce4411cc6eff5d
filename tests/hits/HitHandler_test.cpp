// The hit handler's parts that need no JVM: the mini stack hash, the
// display names of thread-local maps, and the stack reads of the depth
// check and the hit (on a fake JVMTI).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hits/HitHandler.h"
#include "hits/HitHandlerHelper.h"
#include "jvm/FakeStack.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"
#include "platform/Murmur3StringHash.h"
#include "platform/StringHasher.h"

namespace {

class KeyOnlyHandler : public HitHandler {
 public:
  KeyOnlyHandler(const Key::PRequestKeyV5& key, long long context) : HitHandler(key) {
    setContextHash(context);
  }
  bool doWork() override { return true; }
};

Key::PRequestKeyV5 location(const std::string& cls, const std::string& method, const std::string& desc,
                            int index) {
  Key::PRequestKeyV5 key;
  key.set_class_name(cls);
  key.set_method_name(method);
  key.set_method_desc(desc);
  key.set_instruction_index(index);
  return key;
}

TEST(MiniStackHash, IsTheUniversalHashOfTheLocationXorTheContextHash) {
  const StringHasher universal(new Murmur3StringHash(UNIVERSAL_HASH_SEED));
  const long long text = universal.hash64("p/Q.run()V:7");
  const Key::PRequestKeyV5 key = location("p/Q", "run", "()V", 7);
  EXPECT_EQ(KeyOnlyHandler(key, 0).createMiniStackHash(), text);
  EXPECT_EQ(KeyOnlyHandler(key, 0x5A5A5A5A12345678LL).createMiniStackHash(), text ^ 0x5A5A5A5A12345678LL);
  EXPECT_NE(KeyOnlyHandler(key, 1).createMiniStackHash(), KeyOnlyHandler(key, 2).createMiniStackHash())
      << "the same location under two contexts";
  EXPECT_NE(KeyOnlyHandler(location("p/Q", "run", "()V", 8), 0).createMiniStackHash(), text);
}

TEST(ThreadLocalPrettyKeys, TheIndexFieldPicksTheNameAndOutOfRangeFallsBackToTheFirst) {
  HitHandlerHelper::initThreadLocalPrettyKeys();
  EXPECT_EQ(HitHandlerHelper::threadLocalPrettyKeysCount, 3);
  const struct {
    int index;
    const char* name;
  } rows[] = {{0, "ThreadLocal"}, {1, "Logback MDC"}, {2, "Log4j MDC"},
              {3, "ThreadLocal"}, {7, "ThreadLocal"}, {-1, "ThreadLocal"}};
  for (const auto& r : rows) EXPECT_EQ(HitHandlerHelper::threadLocalPrettyKey(r.index), r.name) << r.index;
}

class StackOnlyHandler : public HitHandler {
 public:
  StackOnlyHandler(Zor::Thread& thread, DiagLogger& trace)
      : HitHandler(Key::EXCEPTION, thread, trace, 0, false, false) {}
  bool doWork() override { return true; }
};

TEST(HitStackReads, TheDepthCheckAndTheHitsStackAreOneReadOfTheStack) {
  StackJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  struct Case {
    int frames;
    int maxStackDepth;
    size_t reads;
  };
  // The report's own frames are the top 4. A limit too far below the frames
  // the hit reads is checked by a read of its own, as before.
  const Case cases[] = {
      {60, 60, 1},
      {60, 2000, 1},
      {600, Zor::Stack::kLargestRead + 100, 2},
  };
  HitHandler::Switches switches;
  for (const Case& c : cases) {
    StackJvm::deepen(c.frames);
    StackJvm::reads.clear();
    const int counts = StackJvm::counts;
    switches.maxStackDepth = c.maxStackDepth;
    HitHandler::setSwitchesForTests(&switches);
    Zor::Thread thread(&ctx, 4);
    DiagLogger trace;
    StackOnlyHandler handler(thread, trace);
    EXPECT_FALSE(handler.isStackTooDeep()) << c.maxStackDepth;
    Zor::Stack& stack = thread.currentStack(HitHandler::MAX_STACK_FRAMES, 0);
    const int size = std::min(c.frames - 4, HitHandler::MAX_STACK_FRAMES);
    ASSERT_EQ(stack.size(), size) << c.maxStackDepth;
    int seen = 0;
    for (Zor::StackFrame& frame : stack) seen += frame.isEmpty() ? 0 : 1;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) seen += it->isEmpty() ? 0 : 1;
    EXPECT_EQ(seen, 2 * size) << c.maxStackDepth;
    EXPECT_EQ(StackJvm::reads.size(), c.reads) << c.maxStackDepth;
    EXPECT_EQ(StackJvm::counts, counts) << "no frame count: " << c.maxStackDepth;
  }
  HitHandler::setSwitchesForTests(nullptr);
}

}  // namespace
