// The breakpoint manager with hand-made classes, a registry and a generator
// of the test's own and a recording sender: which lists are taken, where
// breakpoints are placed, when a class is retransformed, what the visitor
// factory answers, and which ids are acknowledged.
#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classfile/Class.h"
#include "config/SettingsUpdateHelper.h"
#include "features/BreakpointsUtil.h"
#include "features/LiveDebuggingJavaClassGenerator.h"
#include "features/LiveDebuggingManager.h"
#include "instrumentation/AODIManager.h"
#include "instrumentation/VisitorTestSupport.h"
#include "jvm/Class.h"
#include "platform/LogCapture.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/Settings.pb.h"
#include "support/TempDir.h"

namespace ld_manager_test {

// Name and descriptor together form the key of a breakpoint mapping. Two methods may share a line,
// as kRun and kStop do with 12.
struct FakeMethod {
  std::string name;
  std::string descriptor;
  std::set<int> lines;
};

// A loaded class: its methods' line tables, a native record unless told
// otherwise, and a count of what was asked of it.
class FakeClass : public BreakpointTarget {
 public:
  // cache_ is declared before name_ and so is initialized first; it has to take the parameter,
  // since name_ is not yet constructed at that point.
  FakeClass(const std::string& name, std::vector<FakeMethod> methods, bool storage = true)
      : cache_(1, name), name_(name), methods_(std::move(methods)), storage_(storage) {}

  const std::string& internalName() override { return name_; }
  // Without storage the answer is null whatever is asked. Otherwise the record stays null until
  // someone asks with create set, and exists from then on, so a test can call cache(false) to
  // learn whether the manager asked for one without causing it.
  ClassCache* cache(bool create) override {
    if (!storage_) return nullptr;
    made_ = made_ || create;
    return made_ ? &cache_ : nullptr;
  }
  // A step that returns false ends the walk. The line query refers to the current method, so it is
  // meant to be used during the step. A walk that stops early still counts as one.
  void walkMethods(const MethodStep& step) override {
    ++walks;
    for (const FakeMethod& m : methods_) {
      if (!step(m.name, m.descriptor, [&m](int line) { return m.lines.count(line) != 0; })) return;
    }
  }
  // Counts the request and rewrites nothing, so no visitor factory runs through a fake class. The
  // tests of the factory call it themselves.
  bool retransform() override {
    ++retransforms;
    return true;
  }

  // The placed ids under (method, descriptor); empty when none is stored.
  ClassCache::BreakpointMapping mapping() { return LiveDebuggingManager::getBreakpointsMapping(cache_); }
  // Empty both when no set was stored and when the stored set has no entries; tests that need to
  // tell these apart look at cache(false).
  std::set<int> storedIds() {
    std::set<int> ids;
    auto stored = cache_.breakpoints.obj();
    if (stored.valid()) {
      for (const auto& b : *stored.operator->()) ids.insert(b.id());
    }
    return ids;
  }

  int walks = 0;
  int retransforms = 0;
  ClassCache cache_;

 private:
  std::string name_;
  std::vector<FakeMethod> methods_;
  bool storage_;
  bool made_ = false;
};

// Enabled, with one hit allowed and no condition, unless the test changes the result.
LiveDebugging::PBreakpoint breakpoint(int id, const std::string& file, int line, int max = 1) {
  LiveDebugging::PBreakpoint b;
  b.set_id(id);
  b.set_file_path(file);
  b.set_line_number(line);
  b.set_enabled(true);
  b.set_max_hit_count(max);
  return b;
}

// An empty list gives a setting that carries an id but no breakpoints, which the manager treats as
// no news rather than as a request to clear.
AppSettings::PApplicationSetting settingWith(const std::vector<LiveDebugging::PBreakpoint>& list) {
  AppSettings::PApplicationSetting setting;
  setting.set_settingsid("s-1");
  for (const auto& b : list) *setting.add_breakpoints() = b;
  return setting;
}

class LiveDebuggingManagerFixture : public ::testing::Test {
 protected:
  LiveDebuggingManagerFixture()
      : registry_(folder_.path() + "/shared", folder_.path() + "/tmp"), generator_(folder_.path() + "/boot") {
    // The settings helper is reached through static calls, so what it remembers would carry over
    // from one test to the next. The destructor resets it again for tests outside this fixture.
    SettingsUpdateHelper::reset();
    // The manager is given addresses of fixture members. registry_ and generator_ are declared
    // before manager_, so they are destroyed after it.
    manager_.useRegistry(&registry_);
    manager_.useGenerator(&generator_);
    manager_.useSender([this](const google::protobuf::Message& message, const std::string& path,
                              ComMessage::Callback callback) {
      // The sender gets the base Message type; copying it into the acknowledgement type gives
      // access to the ids and works because that is the type being sent.
      LiveDebugging::PBreakpointAppliedAck ack;
      ack.CopyFrom(message);
      sent_.emplace_back(ack.breakpointids().begin(), ack.breakpointids().end());
      paths_.push_back(path);
      // Nothing is delivered here. The latest callback is kept so a test can play the collector
      // and hand it a reply, an error or an HTTP status.
      callback_ = callback;
    });
  }
  ~LiveDebuggingManagerFixture() override { SettingsUpdateHelper::reset(); }

  // Takes the list and runs the worker's pass over the classes.
  void apply(const std::vector<LiveDebugging::PBreakpoint>& list, std::vector<FakeClass*> classes) {
    // The list has to be in place before the pass, because the pass places what is pending.
    // Calling updateBreakpoints alone leaves breakpointsPending true.
    manager_.updateBreakpoints(settingWith(list));
    manager_.transformPending([&classes](const std::function<void(BreakpointTarget&)>& each) {
      for (FakeClass* cls : classes) each(*cls);
    });
  }
  // How many visitor factories the registry holds for one method: 1 once a breakpoint is placed
  // there, 0 after it is dropped.
  size_t factories(const std::string& cls, const std::string& method, const std::string& descriptor) {
    return registry_.factoryCount(cls, method, descriptor);
  }
  std::vector<std::string> lines() { return services_.messages(); }

  TestApplicationServices services_{"LiveDebuggingManagerTest"};
  // Declared before registry_ and generator_, whose constructors take paths inside it.
  ostrel_test::TempDir folder_;
  AODIManager registry_;
  LiveDebuggingJavaClassGenerator generator_;
  LiveDebuggingManager manager_;
  std::vector<std::vector<int>> sent_;
  std::vector<std::string> paths_;
  ComMessage::Callback callback_ = nullptr;
};

const FakeMethod kRun{"run", "()V", {10, 11, 12}};
const FakeMethod kStop{"stop", "(I)V", {12, 20}};

TEST_F(LiveDebuggingManagerFixture, TheSameListTwiceIsAppliedAndLoggedOnce) {
  FakeClass shop("com/x/Shop", {kRun});
  const std::vector<LiveDebugging::PBreakpoint> list = {breakpoint(7, "com/x/Shop.java", 10)};
  apply(list, {&shop});
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Live Debugging: Received new breakpoint settings. Updating breakpoints.",
                         "Live Debugging: Breakpoints info: [  { ID: 7 Path: com/x/Shop.java Line number: 10 "
                         "Enabled: 1 Max hit count: 1 Condition: 0 } ]"}));
  // One pass brings one retransformation and clears the pending state; the same list again changes
  // neither count.
  EXPECT_EQ(shop.retransforms, 1);
  EXPECT_FALSE(manager_.breakpointsPending());
  apply(list, {&shop});
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(shop.retransforms, 1);
  // A setting without breakpoints leaves the list as it was.
  apply({}, {&shop});
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(manager_.breakpoints().size(), 1u);
  // The stored placement also survives the empty setting.
  EXPECT_EQ(shop.storedIds(), std::set<int>{7});
}

TEST_F(LiveDebuggingManagerFixture, TheLogLineShowsEveryBreakpointInReceivedOrderWithItsCondition) {
  LiveDebugging::PBreakpoint second = breakpoint(2, "a/B.java", 5, 3);
  second.set_enabled(false);
  // Touching the submessage is enough to mark it as present, so the log shows Condition: 1
  // although the condition itself is empty.
  second.mutable_condition();
  manager_.updateBreakpoints(settingWith({breakpoint(9, "a/A.java", 1), second}));
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(
      lines()[1],
      "Live Debugging: Breakpoints info: [  { ID: 9 Path: a/A.java Line number: 1 Enabled: 1 Max hit count: "
      "1 "
      "Condition: 0 } { ID: 2 Path: a/B.java Line number: 5 Enabled: 0 Max hit count: 3 Condition: 1 } ]");
  // The set orders by id.
  std::vector<int> ids;
  // The disabled breakpoint 2 is kept as well, and moves ahead of 9, while the log line kept the
  // received order.
  for (const auto& b : manager_.breakpoints()) ids.push_back(b.id());
  EXPECT_EQ(ids, (std::vector<int>{2, 9}));
  EXPECT_TRUE(manager_.breakpointsPending());
}

TEST(LiveDebuggingMatching, APathMatchesTheClassesOfItsFile) {
  // The extension does not matter: .java, .kt and none match alike. Whatever follows $ in a class
  // name is ignored, so nested classes belong to their file. A path may be longer than the class
  // name but not shorter: Shop.java does not reach com/x/Shop. A match makes the class a
  // candidate; a method must still have the line.
  struct Case {
    const char* path;
    const char* cls;
    bool matches;
  } cases[] = {
      {"src/main/java/com/x/Shop.java", "com/x/Shop", true},
      {"src/main/java/com/x/Shop.java", "com/x/Shop$Cart", true},
      {"src/main/java/com/x/Shop.java", "x/Shop", true},
      {"com/x/Shop", "com/x/Shop", true},
      {"com/x/Shop.java", "com/x/Shopping", false},
      {"com/x/Shop.java", "com/y/Shop", false},
      {"com/x/Shop.kt", "com/x/Shop$1", true},
      {"Shop.java", "com/x/Shop", false},
      {"com/x/Shop.java", "$Lambda", true},  // an empty cut name matches every path
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BreakpointsUtil::potentialMatchingClass(c.path, c.cls), c.matches) << c.path << " " << c.cls;
  }
}

// The mapping is the expected result and also decides the expected retransformations and
// factories: an empty one means neither happens.
struct PlacementCase {
  const char* what;
  const char* cls;
  std::vector<FakeMethod> methods;
  std::vector<LiveDebugging::PBreakpoint> list;
  ClassCache::BreakpointMapping mapping;
};

TEST_F(LiveDebuggingManagerFixture, EachLineGoesToTheFirstMethodThatHasItForTheFirstBreakpointOnIt) {
  const std::vector<PlacementCase> cases = {
      {"two breakpoints on one line: the lower id",
       "com/x/Shop",
       {kRun},
       {breakpoint(8, "com/x/Shop.java", 11), breakpoint(3, "com/x/Shop.java", 11)},
       {{{"run", "()V"}, {3}}}},
      {"a nested class of the file",
       "com/x/Shop$Cart",
       {kStop},
       {breakpoint(4, "com/x/Shop.java", 20)},
       {{{"stop", "(I)V"}, {4}}}},
      {"a line in two methods: the first",
       "com/x/Shop",
       {kStop, kRun},
       {breakpoint(5, "com/x/Shop.java", 12), breakpoint(6, "com/x/Shop.java", 10)},
       {{{"stop", "(I)V"}, {5}}, {{"run", "()V"}, {6}}}},
      {"a line no method has: not placed",
       "com/x/Shop",
       {kRun},
       {breakpoint(5, "com/x/Shop.java", 13), breakpoint(6, "com/x/Shop.java", 12)},
       {{{"run", "()V"}, {6}}}},
      {"another file's breakpoint: nothing",
       "com/x/Shop",
       {kRun},
       {breakpoint(5, "com/x/Other.java", 10)},
       {}},
  };
  for (const PlacementCase& row : cases) {
    SCOPED_TRACE(row.what);
    // Manager and registry serve the whole table, so the settings state is cleared before each
    // row's list is offered.
    SettingsUpdateHelper::reset();
    FakeClass cls(row.cls, row.methods);
    apply(row.list, {&cls});
    EXPECT_EQ(cls.mapping(), row.mapping);
    EXPECT_EQ(cls.retransforms, row.mapping.empty() ? 0 : 1);
    for (const auto& entry : row.mapping) {
      // One factory per method, under the name of the class that was matched, which for a nested
      // class is the nested name.
      EXPECT_EQ(factories(row.cls, entry.first.first, entry.first.second), 1u);
    }
    for (const auto& entry : row.mapping) {
      // Leave the shared registry clean for the next row.
      manager_.unregisterBreakpoints(row.cls, {{entry.first, {}}});
    }
  }
}

// Three lists in a row: the first places a breakpoint in A and one in B, the second drops A's, the
// third alters B's. The counters show that just the affected class is retransformed each time.
TEST_F(LiveDebuggingManagerFixture, AClassIsRetransformedOnlyWhenItsPlacedBreakpointsChange) {
  FakeClass a("com/x/A", {kRun});
  FakeClass b("com/x/B", {kRun});
  FakeClass other("org/y/Untouched", {kRun});
  apply({breakpoint(1, "com/x/A.java", 10), breakpoint(2, "com/x/B.java", 11)}, {&a, &b, &other});
  EXPECT_EQ(a.retransforms, 1);
  EXPECT_EQ(b.retransforms, 1);
  EXPECT_EQ(factories("com/x/A", "run", "()V"), 1u);
  // A class no breakpoint names and that holds none is not given a record.
  EXPECT_EQ(other.cache(false), nullptr);
  // The class was ruled out by its name, before its line tables were looked at.
  EXPECT_EQ(other.walks, 0);

  // A new list that keeps B's breakpoint as it was and drops A's.
  apply({breakpoint(2, "com/x/B.java", 11), breakpoint(9, "com/x/C.java", 3)}, {&a, &b, &other});
  EXPECT_EQ(b.retransforms, 1);
  // Losing a breakpoint is a change too: A is transformed once more so that the call leaves its
  // code, and its set, mapping and factory go with it.
  EXPECT_EQ(a.retransforms, 2);
  EXPECT_TRUE(a.storedIds().empty());
  EXPECT_TRUE(a.mapping().empty());
  EXPECT_EQ(factories("com/x/A", "run", "()V"), 0u);
  EXPECT_EQ(factories("com/x/B", "run", "()V"), 1u);

  // B's breakpoint changes its maximum: a new breakpoint for B.
  apply({breakpoint(2, "com/x/B.java", 11, 5)}, {&a, &b, &other});
  // Id, file and line are the same as before. The different maximum alone makes B's placement
  // count as changed, but still leaves one factory for the method.
  EXPECT_EQ(b.retransforms, 2);
  EXPECT_EQ(a.retransforms, 2);
  EXPECT_EQ(factories("com/x/B", "run", "()V"), 1u);
  manager_.unregisterBreakpoints("com/x/B", b.mapping());
}

TEST_F(LiveDebuggingManagerFixture, ClassPrepareLooksAtClassesOnlyOnceThereAreBreakpoints) {
  FakeClass early("com/x/Shop", {kRun});
  // With no breakpoints known, a new class costs nothing: neither a walk over its methods nor a
  // record.
  manager_.handleNewTarget(early);
  EXPECT_EQ(early.walks, 0);
  EXPECT_EQ(early.cache(false), nullptr);
  manager_.updateBreakpoints(settingWith({breakpoint(7, "com/x/Shop.java", 12)}));
  FakeClass late("com/x/Shop", {kRun});
  // A class that arrives after the list is handled on its own, without a pass by the worker.
  manager_.handleNewTarget(late);
  EXPECT_EQ(late.retransforms, 1);
  EXPECT_EQ(late.storedIds(), std::set<int>{7});
  // Its name and line fit, so the missing record is what stops it: the message is logged and no
  // retransformation is requested.
  FakeClass noStorage("com/x/Shop", {kRun}, false);
  manager_.handleNewTarget(noStorage);
  EXPECT_EQ(lines().back(),
            "Live Debugging::updateClassCache Unable to retrieve classStorage for: com/x/Shop");
  EXPECT_EQ(noStorage.retransforms, 0);
  manager_.unregisterBreakpoints("com/x/Shop", late.mapping());
}

// ---------------------------------------------------------------- factory

// static void run() with line 10 (or no line table).
visitor_test::Bytes runClass(bool withLines) {
  visitor_test::MethodShape run{
      "run",
      "()V",
      RUD::MethodModifiers::Public | RUD::MethodModifiers::Static,
      0,
      0,
      [withLines](RUD::CodeVisitor& w, RUD::Code& code) {
        if (withLines) {
          RUD::LineNumber* entry = code.lineNumbers.preAddition().push(new RUD::LineNumber(&code.buffer, 10));
          RUD::Frame none = RUD::Frame::Invalid;
          w.label(entry->start, none);
        }
        w.methodReturn(RUD::Java::Void::TYPE);
      }};
  return visitor_test::buildClass(49, "p/Loop", "java/lang/Object", {run});
}

// A null store leaves the record empty, and storage set to false passes no record at all. The
// priority is part of the expectation: some reasons are logged as information, others as warnings.
struct FactoryCase {
  const char* what;
  bool lines;
  bool storage;
  std::function<void(ClassCache&)> store;
  std::string text;
  int priority;
};

// The rows follow the order of the checks: line table, class record, mapping, the method's entry
// in it, the set, the ids in the set. An empty record therefore reports the mapping and not the
// set.
TEST_F(LiveDebuggingManagerFixture, TheFactoryNamesWhyAMethodGetsNoVisitor) {
  const ClassCache::BreakpointSet set{breakpoint(3, "p/Loop.java", 10)};
  // Captured values are const inside the lambda, so each call makes fresh copies that can be
  // changed and hands those to setBreakpoints.
  auto storeBoth = [set](ClassCache::BreakpointMapping mapping) {
    return [set, mapping](ClassCache& cache) {
      ClassCache::BreakpointSet s = set;
      ClassCache::BreakpointMapping m = mapping;
      cache.setBreakpoints(s, m);
    };
  };
  const std::vector<FactoryCase> cases = {
      {"no line table", false, true, storeBoth({{{"run", "()V"}, {3}}}),
       "Live Debugging: No line numbers for p/Loop run()V", Poco::Message::PRIO_INFORMATION},
      {"no class storage", true, false, nullptr,
       "Live Debugging: Unable to retrieve classStorage for: p/Loop", Poco::Message::PRIO_INFORMATION},
      {"no mapping stored", true, true, nullptr,
       "Live Debugging: invalid breakpoints mapping for p/Loop run()V", Poco::Message::PRIO_WARNING},
      {"the mapping lacks the method", true, true, storeBoth({{{"stop", "()V"}, {3}}}),
       "Live Debugging: No breakpoints mapping for p/Loop run()V", Poco::Message::PRIO_WARNING},
      {"a mapping without its set", true, true,
       [](ClassCache& cache) {
         // setBreakpoints would store the set as well, so the mapping is written directly: lock,
         // then unlock with the new value.
         cache.breakpointsMapping.lock(0);
         cache.breakpointsMapping.unlock(ClassCache::BreakpointMapping{{{"run", "()V"}, {3}}});
       },
       "Live Debugging: invalid breakpoints set for p/Loop run()V", Poco::Message::PRIO_WARNING},
      {"the method's ids are not in the set", true, true, storeBoth({{{"run", "()V"}, {4}}}),
       "Live Debugging: No breakpoints for p/Loop run()V", Poco::Message::PRIO_INFORMATION},
  };
  for (const FactoryCase& row : cases) {
    SCOPED_TRACE(row.what);
    // The model owns the code that the next line refers to and has to outlive the call to the
    // factory.
    std::unique_ptr<RUD::Class> model = readClass(runClass(row.lines));
    RUD::Code& code = visitor_test::findMethod(*model, "run")->code;
    ClassCache cache(1, "p/Loop");
    if (row.store) row.store(cache);
    RUD::CodeVisitor end;
    EXPECT_EQ(manager_.visitorFor(end, code, row.storage ? &cache : nullptr, "p/Loop", "run", "()V"),
              nullptr);
    // The entries are read instead of the plain messages because they also carry the priority.
    const auto entries = services_.capture().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().text.find(row.text), std::string::npos) << entries.back().text;
    EXPECT_EQ(entries.back().priority, row.priority);
  }
  // A refused method must not count as applied, or its ids would be acknowledged without any call
  // in the code.
  EXPECT_TRUE(manager_.appliedIds().empty());
}

TEST_F(LiveDebuggingManagerFixture, TheInstalledManagersFactoryWithoutAClassRecordAddsNothing) {
  // The static factory has no manager of its own and works through the installed one. An invalid
  // class leads to no record, hence the same message as for missing storage.
  LiveDebuggingManager::install(&manager_);
  std::unique_ptr<RUD::Class> model = readClass(runClass(true));
  RUD::Code& code = visitor_test::findMethod(*model, "run")->code;
  RUD::CodeVisitor end;
  EXPECT_EQ(LiveDebuggingManager::visitorFactory(end, code, Zor::Class::invalid, 3, "p/Loop", "run", "()V"),
            nullptr);
  EXPECT_EQ(lines().back(), "Live Debugging: Unable to retrieve classStorage for: p/Loop");
  // Without an installed manager the static factory answers null. Clearing it also matters because
  // manager_ is destroyed with the fixture.
  LiveDebuggingManager::install(nullptr);
  EXPECT_EQ(LiveDebuggingManager::visitorFactory(end, code, Zor::Class::invalid, 3, "p/Loop", "run", "()V"),
            nullptr);
}

// ---------------------------------------------------------------- acknowledgements

TEST_F(LiveDebuggingManagerFixture, AppliedIdsGoOutUntilTheCollectorListsThem) {
  // With no applied ids there is nothing to acknowledge, and no empty message goes out.
  manager_.sendAppliedBreakpointAcks();
  EXPECT_TRUE(sent_.empty());
  // The factory builds the code of 5 and 2 (placed in run) into the method.
  const ClassCache::BreakpointSet set{breakpoint(5, "p/Loop.java", 10), breakpoint(2, "p/Loop.java", 3)};
  ClassCache cache(1, "p/Loop");
  // A copy, since set is const and setBreakpoints is given something it may change.
  ClassCache::BreakpointSet stored = set;
  ClassCache::BreakpointMapping mapping{{{"run", "()V"}, {2, 5}}};
  cache.setBreakpoints(stored, mapping);
  std::unique_ptr<RUD::Class> model = readClass(runClass(true));
  RUD::Code& code = visitor_test::findMethod(*model, "run")->code;
  RUD::CodeVisitor end;
  RUD::CodeVisitor* visitor = manager_.visitorFor(end, code, &cache, "p/Loop", "run", "()V");
  ASSERT_NE(visitor, nullptr);
  // end lives on the stack, so it is unlinked before the visitor is deleted.
  visitor->next = nullptr;
  delete visitor;
  // No instruction was visited, so the ids are recorded without waiting for the method to be
  // rewritten.
  EXPECT_EQ(manager_.appliedIds(), (std::set<int>{2, 5}));

  LiveDebuggingManager::install(&manager_);
  manager_.sendAppliedBreakpointAcks();
  // Sending does not clear anything: the second message repeats both ids because no reply has
  // listed them yet.
  manager_.sendAppliedBreakpointAcks();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0], (std::vector<int>{2, 5}));
  EXPECT_EQ(sent_[1], (std::vector<int>{2, 5}));
  EXPECT_EQ(paths_[0], "/agent/ldaa");
  ASSERT_NE(callback_, nullptr);

  // An undelivered acknowledgement keeps every id.
  ComMessage failed = ComMessage::emptyBody("/agent/ldaa", nullptr);
  failed.setError(7);
  callback_(failed);
  EXPECT_EQ(lines().back(), "Failed to send breakpoint ack: 7");
  EXPECT_EQ(manager_.appliedIds(), (std::set<int>{2, 5}));
  // Nor does a body that came with an HTTP error.
  LiveDebugging::PBreakpointAppliedAckResponse all;
  all.add_breakpointids(2);
  all.add_breakpointids(5);
  ComMessage refused = ComMessage::fromProto(all, "/agent/ldaa", nullptr);
  refused.setHttpStatus(503);
  callback_(refused);
  refused.cleanup();
  EXPECT_EQ(lines().back(), "Failed to send breakpoint ack: 503");
  EXPECT_EQ(manager_.appliedIds(), (std::set<int>{2, 5}));

  // A reply that lists only 5 clears only 5.
  LiveDebugging::PBreakpointAppliedAckResponse response;
  response.add_breakpointids(5);
  ComMessage reply = ComMessage::fromProto(response, "/agent/ldaa", nullptr);
  callback_(reply);
  reply.cleanup();
  // Clearing goes by the ids in the reply, not by the ids that were sent, so 2 stays due and is
  // sent again.
  EXPECT_EQ(manager_.appliedIds(), std::set<int>{2});
  manager_.sendAppliedBreakpointAcks();
  EXPECT_EQ(sent_.back(), std::vector<int>{2});

  // Overwrites the single entry, turning the reply for 5 into one for 2. It is passed to the
  // manager directly, without a message around it.
  response.set_breakpointids(0, 2);
  manager_.appliedBreakpointAcksSent(response);
  manager_.sendAppliedBreakpointAcks();
  // Two sends before any reply and one for id 2 make three. The last call found nothing left to
  // acknowledge.
  EXPECT_EQ(sent_.size(), 3u);
  // The installed pointer would otherwise outlive manager_.
  LiveDebuggingManager::install(nullptr);
}

}  // namespace ld_manager_test
