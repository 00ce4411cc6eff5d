// Collections, threads and thread-locals in a hit end to end: fixtures.
// CollectionLocals catches one exception in a method whose locals hold maps,
// a set, lists, a thread and a thread-local, on a thread that holds two
// thread-locals, under the agent (through the loader). The hit that reaches
// the test collector carries each object in its compact form, the thread's
// thread-local map with the fixture's values, a listed map key's value
// hidden, and the collector's printing shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "HitSnapshot.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/HitPrinter.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace collection_locals_test {

using Poco::JSON::Array;
using Poco::JSON::Object;

using Snapshot = HitSnapshot;

class CollectionLocals : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    EXPECT_EQ(collector.undecodableCount(), 0u);
    collector.stop();
  }
  TestCollector::Collector collector;
};

TEST_F(CollectionLocals, TheHitCarriesEachInItsCompactForm) {
  AgentInstallation install(true, {{"filters.yaml", "filter-type: user\npackages:\n  - fixtures\n"},
                                   {"data-redaction.yaml", "code-identifiers:\n  - pinCode\n"}});
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=t,application.name=collections-app,env.id=env-c,deployment.name=1.0";
  ChildResult run =
      runJava(JvmArgs("fixtures.CollectionLocals")
                  .options({"-Dkavrin.quenta.no.double.agent=true", "-Dkavrin.quenta.disable.boot.time=true"})
                  .agent(install.loader(), options)
                  .checkJni(),
              install.environment(), std::chrono::seconds(120));
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "CL marked"));
  EXPECT_TRUE(hasLine(run.out, "CL caught collections 130"));
  EXPECT_TRUE(hasLine(run.out, "CL done"));
  EXPECT_THAT(run.err, Not(HasSubstr("WARNING")));
  // Every encoder found its fields on this JDK.
  EXPECT_THAT(log, Not(HasSubstr("will not be considered intrinsic")));
  EXPECT_THAT(log, Not(HasSubstr("objectFieldOffset - Failed to find field")));

  std::vector<HitV5::PHitV5> hits;
  for (const auto& request : collector.requests("/agent/hv5")) {
    HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    if (hit.public_metadata().request_key().method_name() == "fail") hits.push_back(hit);
  }
  ASSERT_EQ(hits.size(), 1u);
  std::string printed;
  for (const std::string& line : TestCollector::HitPrinter::describe(hits[0])) printed += line + "\n";
  SCOPED_TRACE("printed:\n" + printed);
  const Snapshot snapshot(hits[0].private_attachments().hit_data().hit_data());

  // The locals of the catching frame, by name.
  std::map<std::string, Object::Ptr> entries = snapshot.localsOf(hits[0], "withLocals");
  ASSERT_FALSE(entries.empty());
  auto form = [&](const char* name) -> Object::Ptr {
    Object::Ptr entry = entries[name];
    return entry.isNull() ? nullptr : entry->getObject("intrinsic");
  };

  // Maps and the set: entries; sizes as the collection has them.
  struct MapRow {
    const char* local;
    const char* className;
    int actual;
    int recorded;
    bool keysOnly;
  };
  const MapRow maps[] = {
      {"hashMap", "java/util/HashMap", 100, 25, false},
      {"linkedHashMap", "java/util/LinkedHashMap", 2, 2, false},
      {"concurrentHashMap", "java/util/concurrent/ConcurrentHashMap", 2, 2, false},
      {"hashSet", "java/util/HashSet", 2, 2, true},
  };
  for (const MapRow& row : maps) {
    SCOPED_TRACE(row.local);
    ASSERT_FALSE(entries[row.local].isNull());
    EXPECT_EQ(entries[row.local]->getValue<std::string>("class_name"), row.className);
    Object::Ptr intrinsic = form(row.local);
    ASSERT_FALSE(intrinsic.isNull());
    EXPECT_EQ(intrinsic->getValue<int>("actual_size"), row.actual);
    EXPECT_EQ(intrinsic->getValue<int>("recorded_size"), row.recorded);
    Array::Ptr array = intrinsic->getArray("array");
    ASSERT_EQ(array->size(), static_cast<size_t>(row.recorded));
    for (size_t i = 0; i < array->size(); ++i) {
      Object::Ptr entry = array->getObject(static_cast<unsigned>(i));
      EXPECT_FALSE(snapshot.text(entry->getObject("key")).empty());
      EXPECT_EQ(entry->has("value"), !row.keysOnly);
    }
  }
  // Each recorded key of the large map with its own value.
  Array::Ptr hundred = form("hashMap")->getArray("array");
  for (size_t i = 0; i < hundred->size(); ++i) {
    Object::Ptr entry = hundred->getObject(static_cast<unsigned>(i));
    Object::Ptr boxed = snapshot.entryOf(entry->getObject("value"))->getObject("intrinsic");
    EXPECT_EQ(snapshot.text(entry->getObject("key")), "key" + std::to_string(boxed->getValue<int>("value")));
  }

  // Lists: their leading elements.
  struct ListRow {
    const char* local;
    int actual;
    int recorded;
  };
  for (const ListRow& row : {ListRow{"arrayList", 10, 10}, ListRow{"linkedList", 30, 25}}) {
    SCOPED_TRACE(row.local);
    Object::Ptr intrinsic = form(row.local);
    ASSERT_FALSE(intrinsic.isNull());
    EXPECT_EQ(intrinsic->getValue<int>("actual_size"), row.actual);
    EXPECT_EQ(intrinsic->getValue<int>("recorded_size"), row.recorded);
    EXPECT_EQ(intrinsic->getArray("elements")->size(), static_cast<size_t>(row.recorded));
  }

  // The thread by name and id; the thread-local by its use.
  Object::Ptr worker = form("worker");
  ASSERT_FALSE(worker.isNull());
  EXPECT_EQ(entries["worker"]->getValue<std::string>("class_name"), "fixtures/CollectionLocals$Worker");
  EXPECT_EQ(snapshot.text(worker->getObject("thread_name")), "worker-thread");
  EXPECT_GT(worker->getValue<long long>("thread_id"), 0);
  EXPECT_EQ(snapshot.text(form("mdc")), "Logback MDC");

  // A listed key: recorded, its value hidden and never read.
  std::map<std::string, Object::Ptr> secrets;
  Array::Ptr secretEntries = form("secrets")->getArray("array");
  for (size_t i = 0; i < secretEntries->size(); ++i) {
    Object::Ptr entry = secretEntries->getObject(static_cast<unsigned>(i));
    secrets[snapshot.text(entry->getObject("key"))] = entry->getObject("value");
  }
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets["pinCode"]->getValue<int>("absence_reason"), 12);
  EXPECT_EQ(snapshot.text(secrets["shown"]), "visible");
  for (size_t i = 0; i < snapshot.strings(); ++i) EXPECT_NE(snapshot.stringAt(i), "4321");

  // The thread's thread-local map: the fixture's two thread-locals with
  // their values.
  Object::Ptr map = snapshot.entryOf(snapshot.thread()->getObject("threadLocalMap"));
  ASSERT_FALSE(map.isNull());
  EXPECT_EQ(map->getValue<std::string>("class_name"), "java/lang/ThreadLocal$ThreadLocalMap");
  std::set<std::string> threadLocals;
  Array::Ptr mapEntries = map->getObject("intrinsic")->getArray("array");
  for (size_t i = 0; !mapEntries.isNull() && i < mapEntries->size(); ++i) {
    Object::Ptr entry = mapEntries->getObject(static_cast<unsigned>(i));
    Object::Ptr key = snapshot.entryOf(entry->getObject("key"));
    if (key.isNull()) continue;
    threadLocals.insert(snapshot.text(key->getObject("intrinsic")) + " = " +
                        snapshot.text(entry->getObject("value")));
  }
  EXPECT_EQ(threadLocals.count("ThreadLocal = plain-value"), 1u);
  EXPECT_EQ(threadLocals.count("Logback MDC = mdc-value"), 1u);

  // The collector's printing of the same forms.
  for (const char* line : {
           "    hashMap = java/util/HashMap[100]{\"key",
           "    linkedHashMap = java/util/LinkedHashMap[2]{\"",
           "    concurrentHashMap = java/util/concurrent/ConcurrentHashMap[2]{\"",
           "    arrayList = java/util/ArrayList[10]{java/lang/Integer(0), java/lang/Integer(1), ",
           "    linkedList = java/util/LinkedList[30]{java/lang/Integer(0), ",
           "    worker = fixtures/CollectionLocals$Worker{name=\"worker-thread\", id=",
           "    mdc = java/lang/ThreadLocal(\"Logback MDC\")",
           "\"pinCode\"=<absent 12>",
           "  threadLocalMap = java/lang/ThreadLocal$ThreadLocalMap[",
           "java/lang/ThreadLocal(\"Logback MDC\")=\"mdc-value\"",
       }) {
    EXPECT_THAT(printed, HasSubstr(line));
  }
}

}  // namespace collection_locals_test
