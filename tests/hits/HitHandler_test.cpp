// The hit handler's parts that need no JVM: the mini stack hash and the
// display names of thread-local maps.
#include <gtest/gtest.h>

#include <string>

#include "hits/HitHandler.h"
#include "hits/HitHandlerHelper.h"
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

}  // namespace
