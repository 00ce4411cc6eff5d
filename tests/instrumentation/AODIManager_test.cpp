// The registry of the features' visitor factories, their instrumentation
// indexes and the enablement classes, without a JVM: indexes handed out once
// per triple, the chain the factories build, and the enablement class files
// written through a fresh file into the shared folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GeneratedClassesSupport.h"
#include "classfile/Class.h"
#include "instrumentation/AODIManager.h"
#include "jvm/Class.h"
#include "platform/LogCapture.h"
#include "platform/Murmur3StringHash.h"
#include "platform/StringHasher.h"
#include "support/TempDir.h"

namespace aodi_manager_test {

namespace fs = std::filesystem;

// Factories that wrap the chain in a visitor naming them, so that the chain
// shows the order they were called in; the last one answers null.
struct TaggedVisitor : RUD::CodeVisitor {
  TaggedVisitor(RUD::CodeVisitor& next, const std::string& tag) : RUD::CodeVisitor(next), tag(tag) {}
  std::string tag;
};

// Shared by the three factories and by each test that builds a chain. It is a global, so entries
// from an earlier test would stay in it; the constructor of FactoryFixture empties it, and a test
// that wants to see new calls alone clears it again.
std::vector<std::string> factoryCalls;

// Records the loader index, class, method and descriptor it was handed, so a test can check what
// the registry passes on. The visitor it returns is allocated with new and belongs to the caller,
// who releases it through freeChain.
RUD::CodeVisitor* factoryA(RUD::CodeVisitor& next, RUD::Code&, Zor::Class&, int loaderIndex,
                           const std::string& className, const std::string& methodName,
                           const std::string& descriptor) {
  factoryCalls.push_back("A " + std::to_string(loaderIndex) + " " + className + "." + methodName +
                         descriptor);
  return new TaggedVisitor(next, "A");
}
RUD::CodeVisitor* factoryB(RUD::CodeVisitor& next, RUD::Code&, Zor::Class&, int, const std::string&,
                           const std::string&, const std::string&) {
  factoryCalls.push_back("B");
  return new TaggedVisitor(next, "B");
}
// Still records its call before answering null, which lets a test tell a factory that was asked
// and declined from one that was not asked.
RUD::CodeVisitor* factoryNull(RUD::CodeVisitor&, RUD::Code&, Zor::Class&, int, const std::string&,
                              const std::string&, const std::string&) {
  factoryCalls.push_back("null");
  return nullptr;
}

// The tags of the chain from its head down to (not including) the end.
std::vector<std::string> tags(RUD::CodeVisitor* head, RUD::CodeVisitor* end) {
  std::vector<std::string> out;
  // The cast is unchecked, so each node before the end has to be a TaggedVisitor. Passing the
  // fixture's own end matters: it is a plain CodeVisitor without a tag, and the walk must stop
  // before it.
  for (RUD::CodeVisitor* v = head; v != nullptr && v != end; v = v->next)
    out.push_back(static_cast<TaggedVisitor*>(v)->tag);
  return out;
}

// Frees the visitors the factories made, down to the chain's end.
void freeChain(RUD::CodeVisitor* head, RUD::CodeVisitor* end) {
  while (head != nullptr && head != end) {
    // The successor is read before the delete, since the node's next field is gone afterwards. The
    // end itself is left alone because it is a member of the fixture and not on the heap.
    RUD::CodeVisitor* next = head->next;
    delete head;
    head = next;
  }
}

constexpr const char* kCategory = "org/apache/log4j/Category";
constexpr const char* kForcedLog = "forcedLog";
constexpr const char* kForcedLogDesc =
    "(Ljava/lang/String;Lorg/apache/log4j/Priority;Ljava/lang/Object;Ljava/lang/Throwable;)V";

// Holds a model class with one method, forcedLog, and the end of the chain. Tests compare the
// result of chain() with the address of end: equal pointers mean that no factory added a visitor.
struct FactoryFixture {
  FactoryFixture() : model(52, kCategory, RUD::ClassModifiers::Public) {
    model.extends("java/lang/Object");
    method = model.methods.adder(kForcedLog, kForcedLogDesc, RUD::MethodModifiers::Protected);
    factoryCalls.clear();
  }
  // Asks with the fixed loader index 4 and an invalid JVM class, which is enough here because the
  // test factories ignore the class argument. The 4 shows up again in the text factoryA records.
  RUD::CodeVisitor* chain(AODIManager& registry) {
    return registry.getInstrumentationVisitor(end, Zor::Class::invalid, 4, kCategory, *method);
  }
  RUD::Class model;
  RUD::Method* method;
  RUD::CodeVisitor end;
};

// Varies one part of the triple at a time. Loader -2 with feature 2 gets 1, feature 7 gets 2,
// loader 3 gets 3; the repeated first triple answers 1 again, so the new class name that follows
// gets 4 and not 5.
TEST(AODIManagerRegistry, IndexesAreConsecutiveFromOneAndASecondAskGivesTheSameIndex) {
  AODIManager registry;
  EXPECT_EQ(registry.getInstrumentationIndex(-2, kCategory, 2), 1);
  EXPECT_EQ(registry.getInstrumentationIndex(-2, kCategory, 7), 2);
  EXPECT_EQ(registry.getInstrumentationIndex(3, kCategory, 2), 3);
  EXPECT_EQ(registry.getInstrumentationIndex(-2, kCategory, 2), 1);
  EXPECT_EQ(registry.getInstrumentationIndex(5, "other/Class", 2), 4) << "the repeat took no number";
  // The key is the universal hash of the triple's text.
  EXPECT_EQ(registry.generateKey(-2, kCategory, 2),
            Murmur3StringHash(UNIVERSAL_HASH_SEED).hash64("-2##org/apache/log4j/Category##2"));
  // Through the JVM layer's proxy: the five feature ids.
  Zor::AODIManagerProxy& proxy = registry;
  // Positions run from 0 to 4, and position 5, one past the last, answers -1 instead of failing.
  // The closing ask for loader 3 must give the 3 handed out above, which shows that the proxy and
  // the registry share one table.
  EXPECT_EQ(proxy.aodiVisitors(), 5);
  std::vector<int> ids;
  for (int i = 0; i < proxy.aodiVisitors(); ++i) ids.push_back(proxy.aodiVisitorId(i));
  EXPECT_EQ(ids, (std::vector<int>{2, 7, 9, 10, 18}));
  EXPECT_EQ(proxy.aodiVisitorId(5), -1);
  EXPECT_EQ(proxy.getInstrumentationIndex(3, kCategory, 2), 3);
}

// The loader index i makes 50 different triples, and eight threads ask for each of them. Which
// triple gets which number depends on scheduling, so the test checks agreement between threads and
// the set of numbers, not single values.
TEST(AODIManagerRegistry, ThreadsAskingAtOnceShareOneIndexPerTriple) {
  AODIManager registry;
  constexpr int kThreads = 8;
  constexpr int kTriples = 50;
  // Sized in full before the threads start. Each thread then writes to its own row, so the results
  // need no lock and no row is reallocated while another thread is writing.
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kTriples));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while threads already
    // started are still running.
    threads.emplace_back([&registry, &seen, t] {
      for (int i = 0; i < kTriples; ++i) seen[t][i] = registry.getInstrumentationIndex(i, kCategory, 2);
    });
  }
  // The rows may be read after the joins and not sooner; the checks below therefore run on the
  // test's own thread.
  for (std::thread& thread : threads) thread.join();
  std::set<int> distinct;
  for (int i = 0; i < kTriples; ++i) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << i;
    distinct.insert(seen[0][i]);
  }
  // Fifty distinct values with smallest 1 and largest 50 can be nothing but 1 to 50 without a gap.
  // A number drawn twice for one triple and then dropped would push the largest above 50.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kTriples));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kTriples) << "no number lost to a race";
}

TEST(AODIManagerRegistry, AnIndexNamesItsClassAndFlagField) {
  struct Row {
    int index;
    const char* className;
    const char* field;
  };
  // The class number is the index divided by 1000 and the field number is the remainder: 2345
  // gives class 2 and field 345. The rows 999 and 1000 sit on either side of the step from class 0
  // to class 1.
  const Row rows[] = {
      {1, "com/dunmere/lorvik/agent/a/zor/f/AODI2$0", "_$$_YX_Inst1"},
      {999, "com/dunmere/lorvik/agent/a/zor/f/AODI2$0", "_$$_YX_Inst999"},
      {1000, "com/dunmere/lorvik/agent/a/zor/f/AODI2$1", "_$$_YX_Inst0"},
      {2345, "com/dunmere/lorvik/agent/a/zor/f/AODI2$2", "_$$_YX_Inst345"},
  };
  for (const Row& row : rows) {
    std::string cls;
    std::string field;
    EXPECT_TRUE(AODIManager::generateVariableIndexes(row.index, &cls, &field));
    EXPECT_EQ(cls, row.className) << row.index;
    EXPECT_EQ(field, row.field) << row.index;
  }
}

TEST(AODIManagerRegistry, FactoriesWrapTheChainInRegistrationOrderAndNullAddsNothing) {
  AODIManager registry;
  FactoryFixture f;
  // With an empty registry the very pointer passed in comes back, so a caller can compare pointers
  // to see whether a method is instrumented.
  EXPECT_EQ(f.chain(registry), &f.end) << "nothing registered";

  registry.registerVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryA);
  registry.registerVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryNull);
  registry.registerVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryB);
  // Registered under another method of the same class. Were it matched by class alone, a second B
  // would appear in the chain and in the recorded calls below.
  registry.registerVisitorFactory(kCategory, "other", "()V", &factoryB);
  RUD::CodeVisitor* chain = f.chain(registry);
  // B, registered last, is outermost; the null answer passed A's visitor on.
  EXPECT_EQ(tags(chain, &f.end), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(factoryCalls,
            (std::vector<std::string>{"A 4 org/apache/log4j/Category.forcedLog" + std::string(kForcedLogDesc),
                                      "null", "B"}));
  freeChain(chain, &f.end);

  // A factory registered twice runs twice; unregistering takes every one.
  registry.registerVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryA);
  chain = f.chain(registry);
  EXPECT_EQ(tags(chain, &f.end), (std::vector<std::string>{"A", "B", "A"}));
  freeChain(chain, &f.end);
  registry.unregisterVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryA);
  // Four factories were registered for the key: A, the null one, B and A again. Dropping both A
  // entries leaves two, and the null factory counts although it adds no visitor to the chain.
  EXPECT_EQ(registry.factoryCount(kCategory, kForcedLog, kForcedLogDesc), 2u);
  chain = f.chain(registry);
  EXPECT_EQ(tags(chain, &f.end), (std::vector<std::string>{"B"}));
  freeChain(chain, &f.end);

  // The key goes with its last factory.
  registry.unregisterVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryNull);
  registry.unregisterVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryB);
  EXPECT_EQ(registry.factoryCount(kCategory, kForcedLog, kForcedLogDesc), 0u);
  // The calls of the earlier chains are still recorded, so they are cleared first; otherwise the
  // check for an empty list could not show that the next chain calls nobody.
  factoryCalls.clear();
  EXPECT_EQ(f.chain(registry), &f.end);
  EXPECT_TRUE(factoryCalls.empty());
  EXPECT_EQ(registry.factoryCount(kCategory, "other", "()V"), 1u) << "another method's key stays";
}

TEST(AODIManagerRegistry, AFactoryServesItsOwnClassAndMethodOnly) {
  AODIManager registry;
  FactoryFixture f;
  registry.registerVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryA);
  registry.registerVisitorFactory("org/apache/log4j/Other", "forcedLog", "()V", &factoryB);
  struct Asked {
    const char* className;
    const char* method;
    const char* descriptor;
    size_t factories;
  };
  // Near misses around the two registered keys: a different descriptor, a method name one letter
  // longer, a class name one letter shorter, and one class asked with the other's descriptor. Each
  // must count 0, so class, method and descriptor have to match as whole strings and not as
  // prefixes.
  const Asked rows[] = {
      {kCategory, kForcedLog, kForcedLogDesc, 1},
      {kCategory, kForcedLog, "()V", 0},
      {kCategory, "forcedLog2", kForcedLogDesc, 0},
      {"org/apache/log4j/Categor", kForcedLog, kForcedLogDesc, 0},
      {"org/apache/log4j/Other", "forcedLog", "()V", 1},
      {"org/apache/log4j/Other", kForcedLog, kForcedLogDesc, 0},
  };
  for (const Asked& row : rows)
    EXPECT_EQ(registry.factoryCount(row.className, row.method, row.descriptor), row.factories)
        << row.className << "." << row.method << row.descriptor;
  EXPECT_TRUE(registry.hasFactories(kCategory));
  EXPECT_TRUE(registry.hasFactories("org/apache/log4j/Other"));
  EXPECT_FALSE(registry.hasFactories("org/apache/log4j/Categor"));
  EXPECT_FALSE(registry.hasFactories("org/apache/log4j/Logger"));

  // A method of the same name and descriptor in a class without factories.
  RUD::Class other(52, "org/apache/log4j/Logger", RUD::ClassModifiers::Public);
  other.extends("java/lang/Object");
  RUD::Method* method = other.methods.adder(kForcedLog, kForcedLogDesc, RUD::MethodModifiers::Protected);
  // The class name is passed as its own argument beside the method, and here it names the class
  // without factories. The chain must come back untouched, and factoryA, registered for the same
  // method name and descriptor elsewhere, must not be called.
  EXPECT_EQ(
      registry.getInstrumentationVisitor(f.end, Zor::Class::invalid, 4, "org/apache/log4j/Logger", *method),
      &f.end);
  EXPECT_TRUE(factoryCalls.empty());

  // The last factory of a class takes the class with it; the other stays.
  registry.unregisterVisitorFactory(kCategory, kForcedLog, kForcedLogDesc, &factoryA);
  EXPECT_EQ(f.chain(registry), &f.end);
  EXPECT_FALSE(registry.hasFactories(kCategory));
  EXPECT_EQ(registry.factoryCount("org/apache/log4j/Other", "forcedLog", "()V"), 1u);
  registry.unregisterVisitorFactory("org/apache/log4j/Other", "forcedLog", "()V", &factoryB);
  EXPECT_FALSE(registry.hasFactories("org/apache/log4j/Other"));
}

TEST(AODIManagerRegistry, ActivationOfATripleWithoutIndexIsRefusedWithItsLine) {
  TestApplicationServices app;
  AODIManager registry;
  // Gives an index to feature 7 for the same loader and class, while the activation below asks for
  // feature 2. A match on loader and class alone would find this entry and wrongly go on.
  registry.getInstrumentationIndex(4, kCategory, 7);
  EXPECT_FALSE(registry.activateTransformation(Zor::Class::invalid, 4, kCategory, 2));
  const std::vector<std::string> lines = app.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "AODI: AT: Unable to find key for loader 4, CN:org/apache/log4j/Category, IT:2");
}

TEST(AODIManagerEnablementClasses, AClassIsWrittenOncePerProcessAndAPlantedFileIsReplaced) {
  TestApplicationServices app;
  ostrel_test::TempDir dir;
  const std::string shared = dir.path() + "/shared";
  const std::string temp = dir.path() + "/agent/bootstrap";
  // The first folder receives the finished class files and the second holds the file while it is
  // being written. Both lie below the test's temporary directory.
  AODIManager registry(shared, temp);
  // Planted before this process needed class 0: replaced, not taken.
  const fs::path planted = registry.finalPath(0);
  generated_test::writeText(planted, "\xCA\xFE\xBA\xBE planted");

  std::string cls;
  std::string field;
  // The registry is new, so this triple gets index 1, which falls into class 0. Asking for the
  // names also writes that class file, which is why the planted file has to be in place before
  // this call.
  ASSERT_TRUE(registry.getInstrumentationVariableIndexes(-2, kCategory, 2, &cls, &field));
  EXPECT_EQ(cls, "com/dunmere/lorvik/agent/a/zor/f/AODI2$0");
  EXPECT_EQ(field, "_$$_YX_Inst1");
  std::vector<unsigned char> expected;
  ASSERT_TRUE(AODIManager::classBytes(0, expected));
  // Compares the whole content with freshly generated bytes, so a leftover of the planted text at
  // either end would show.
  EXPECT_EQ(generated_test::readBytes(planted), expected);
  EXPECT_EQ(generated_test::permissions(planted), 0600u) << "owner-only";
  EXPECT_TRUE(generated_test::filesBelow(temp).empty()) << "the temporary file was renamed";
  EXPECT_EQ(app.messages(), std::vector<std::string>{"Generated: " + planted.string()});

  // Later asks of this process take its own file as it is.
  generated_test::writeText(planted, "changed later");
  // The argument is an instrumentation index, not a class number: 999 still belongs to class 0,
  // already written by this registry, so the changed text survives and no second line is logged.
  // Index 1000 is the first of class 1 and produces a new file.
  EXPECT_TRUE(registry.generateEnablementClass(999));
  EXPECT_EQ(generated_test::readText(planted), "changed later");
  EXPECT_EQ(app.capture().texts().size(), 1u);
  EXPECT_TRUE(registry.generateEnablementClass(1000));
  EXPECT_TRUE(fs::is_regular_file(registry.finalPath(1)));
}

TEST(AODIManagerEnablementClasses, TheClassHasAThousandPublicStaticFalseFlags) {
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(AODIManager::classBytes(3, bytes));
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::string(c->name), "com/dunmere/lorvik/agent/a/zor/f/AODI2$3");
  EXPECT_EQ(c->version.major, 49);
  EXPECT_EQ(c->methods.size(), 0u);
  // Stops the test on a wrong count, since the loop below would otherwise check a class of another
  // size or pass without looking at a single field.
  ASSERT_EQ(c->fields.size(), 1000u);
  for (unsigned i = 0; i < c->fields.size(); ++i) {
    RUD::Field& f = c->fields[i];
    ASSERT_EQ(std::string(f.name), "_$$_YX_Inst" + std::to_string(i));
    EXPECT_EQ(std::string(f.descriptor), "Z");
    // Compares the complete modifier value, so an added flag such as final would fail too. The
    // fields have to stay assignable for a flag to be switched on later.
    EXPECT_EQ(static_cast<int>(f.modifiers.value), RUD::FieldModifiers::Public | RUD::FieldModifiers::Static);
    EXPECT_EQ(generated_test::constantIntOf(*c, f), 0);
  }
}

TEST(AODIManagerEnablementClasses, AnUnwritableFolderGivesFalseWithALineEachTime) {
  TestApplicationServices app;
  ostrel_test::TempDir dir;
  // A file where the temporary folder should be.
  const std::string blocked = dir.path() + "/blocked";
  // The stream is a temporary object, closed at the end of this statement, so the file exists
  // before the registry tries to use the path as a folder.
  std::ofstream(blocked) << "x";
  AODIManager registry(dir.path() + "/shared", blocked);
  // Indexes 5 and 6 both belong to class 0. The second call must try again and log again, which
  // shows that a failed write is not remembered as a written class.
  EXPECT_FALSE(registry.generateEnablementClass(5));
  EXPECT_FALSE(registry.generateEnablementClass(6));
  const std::vector<std::string> lines = app.messages();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. The name
  // of the temporary file after the folder is left open.
  EXPECT_EQ(
      lines[0].rfind("Failed writing generated class [com/dunmere/lorvik/agent/a/zor/f/AODI2$0] to disk: " +
                         blocked + "/",
                     0),
      0u)
      << lines[0];
  std::string cls;
  // A failed write must leave the caller's string empty, so that no class name is used for a class
  // that was not written. The null field pointer is accepted on this path.
  EXPECT_FALSE(registry.getInstrumentationVariableIndexes(1, kCategory, 2, &cls, nullptr));
  EXPECT_TRUE(cls.empty());
}

}  // namespace aodi_manager_test
