// The early host-name lookup: the JDK's rules over a fake resolver, and when
// its answer may be used.
#include "platform/HostNameLookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct FakeResolverState {
  std::mutex lock;
  std::condition_variable changed;
  bool readable = true;
  std::string name = "box";
  std::vector<std::string> known = {"box"};
  std::vector<std::pair<std::string, bool>> resolved;  // name, IPv4 only
  int hostNameCalls = 0;
  bool held = false;  // the host name is not given until released
};

class FakeLookupSystem : public HostNameLookup::System {
 public:
  explicit FakeLookupSystem(std::shared_ptr<FakeResolverState> state) : s_(std::move(state)) {}
  bool hostName(std::string& out) override {
    std::unique_lock<std::mutex> guard(s_->lock);
    ++s_->hostNameCalls;
    s_->changed.wait(guard, [this] { return !s_->held; });
    if (!s_->readable) return false;
    out = s_->name;
    return true;
  }
  bool resolves(const std::string& name, bool ipv4Only) override {
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->resolved.emplace_back(name, ipv4Only);
    for (const std::string& known : s_->known)
      if (known == name) return true;
    return false;
  }

 private:
  std::shared_ptr<FakeResolverState> s_;
};

// The answer once the lookup's thread has finished; false after a minute.
bool awaitAnswer(const HostNameLookup& lookup, const HostNameLookup::Resolver& resolver, std::string& out) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    if (lookup.answer(resolver, out)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

// What InetAddress.getLocalHost().getHostName() gives: the kernel's name
// when the resolver knows it, the empty name when it does not (the JDK's
// UnknownHostException), "localhost" without asking; no answer when the
// name cannot be read.
TEST(HostNameLookup, TheJdksRulesOverTheSystemsResolver) {
  struct Case {
    const char* what;
    bool readable;
    const char* name;
    bool known;
    bool preferIPv4;
    bool decided;
    const char* answer;
    std::vector<std::pair<std::string, bool>> resolved;
  };
  const Case cases[] = {
      {"known", true, "box", true, false, true, "box", {{"box", false}}},
      {"unknown", true, "box", false, false, true, "", {{"box", false}}},
      {"IPv4 preferred", true, "box", true, true, true, "box", {{"box", true}}},
      {"localhost", true, "localhost", false, false, true, "localhost", {}},
      {"unreadable", false, "box", true, false, false, "untouched", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = std::make_shared<FakeResolverState>();
    state->readable = c.readable;
    state->name = c.name;
    state->known = c.known ? std::vector<std::string>{c.name} : std::vector<std::string>{};
    FakeLookupSystem system(state);
    std::string out = "untouched";
    EXPECT_EQ(HostNameLookup::lookUp(system, c.preferIPv4, out), c.decided);
    EXPECT_EQ(out, c.answer);
    EXPECT_EQ(state->resolved, c.resolved);
  }
}

// The answer is used only when it is ready, decided, and found for the
// resolver the JVM uses; nothing waits for it, and one lookup serves all.
TEST(HostNameLookup, AnAnswerIsGivenOnlyWhenReadyAndForTheSameResolver) {
  auto state = std::make_shared<FakeResolverState>();
  state->held = true;
  HostNameLookup lookup;
  const HostNameLookup::Resolver plain;
  lookup.start(plain, std::make_unique<FakeLookupSystem>(state));
  lookup.start(plain, std::make_unique<FakeLookupSystem>(state));
  std::string out = "untouched";
  EXPECT_FALSE(lookup.answer(plain, out));  // still looking: the caller asks the JDK
  EXPECT_EQ(out, "untouched");
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->held = false;
  }
  state->changed.notify_all();
  ASSERT_TRUE(awaitAnswer(lookup, plain, out));
  EXPECT_EQ(out, "box");
  EXPECT_EQ(state->hostNameCalls, 1);
  // The JVM's properties turned out otherwise than the command line said.
  out = "untouched";
  EXPECT_FALSE(lookup.answer({true, false}, out));
  EXPECT_FALSE(lookup.answer({false, true}, out));
  EXPECT_EQ(out, "untouched");
}

TEST(HostNameLookup, NoLookupForTheJdksOwnHostsFileAndNoAnswerWhenUndecided) {
  auto state = std::make_shared<FakeResolverState>();
  HostNameLookup ownFile;
  ownFile.start({true, false}, std::make_unique<FakeLookupSystem>(state));
  std::string out = "untouched";
  EXPECT_FALSE(ownFile.answer({true, false}, out));
  EXPECT_FALSE(ownFile.answer({false, false}, out));
  EXPECT_FALSE(ownFile.finished());

  auto unreadable = std::make_shared<FakeResolverState>();
  unreadable->readable = false;
  HostNameLookup undecided;
  undecided.start({}, std::make_unique<FakeLookupSystem>(unreadable));
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!undecided.finished()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(undecided.answer({}, out));
  EXPECT_EQ(out, "untouched");
  std::lock_guard<std::mutex> guard(state->lock);
  EXPECT_EQ(state->hostNameCalls, 0);
}

// A lookup still running when its owner is gone writes only what it shares.
TEST(HostNameLookup, AnOwnerDestroyedBeforeTheLookupEndsIsSafe) {
  auto state = std::make_shared<FakeResolverState>();
  state->held = true;
  {
    HostNameLookup lookup;
    lookup.start({}, std::make_unique<FakeLookupSystem>(state));
  }
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->held = false;
  }
  state->changed.notify_all();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->resolved.size() == 1) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
