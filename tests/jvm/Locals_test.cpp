// Local-variable tables on a fake JVMTI: what the table holds, iteration in
// both directions, the one-time fetch, the error line, and that every string
// JVMTI handed over goes back exactly once (the sanitizer build checks the
// rest). Also a method's own frame index in experimental mode.

#include "FakeJni.h"
#include "LogLines.h"

#include "jvm/Class.h"
#include "jvm/DebugUtil.h"
#include "jvm/Loader.h"
#include "jvm/Local.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs Zor::Method and its local table against fake JVMTI functions that hand out a fixed
// six-entry table as heap strings and count table requests and deallocations. LocalsJvm installs
// those functions. Its counters and error codes are static because the function table takes plain
// function pointers, which cannot carry an instance, so its constructor resets them for the next
// test. A test sets an error code first, then builds a Context and a Method on the one fake id and
// compares what comes back with kLocals. The frame-index test also changes process-wide state and
// puts it back at its end.
struct FakeLocal {
  const char* name;
  const char* sig;
  const char* generic;
  jlocation start;
  jint length;
  jint slot;
};

// A fixture method's locals as javac -g lays them out: long and double take
// two slots, so the slot after each is skipped.
const std::vector<FakeLocal> kLocals = {
    {"this", "Lostrel/test/Calls;", nullptr, 0, 40, 0},
    {"i", "I", nullptr, 0, 40, 1},
    {"l", "J", nullptr, 0, 40, 2},
    {"d", "D", nullptr, 0, 40, 4},
    {"list", "Ljava/util/List;", "Ljava/util/List<Ljava/lang/String;>;", 3, 37, 6},
    {"a", "[I", nullptr, 12, 28, 7},
};

char* copyText(const char* text) {
  // An entry without a generic signature passes on null and costs no allocation, which is why
  // tableAllocations() counts generic strings separately.
  if (text == nullptr) return nullptr;
  // Allocated with new[] because the fake Deallocate releases with delete[].
  char* p = new char[std::strlen(text) + 1];
  std::strcpy(p, text);
  return p;
}

struct LocalsJvm : fake::Jvm {
  static int tableCalls;
  static int deallocations;
  static jvmtiError tableError;
  static jvmtiError nameError;
  // Picks the reference GetClassLoader answers with. The constructor does not reset it, so a test
  // that changes it has to set it back to 5 itself.
  static jint loaderWord;

  LocalsJvm() {
    tableCalls = deallocations = 0;
    tableError = nameError = JVMTI_ERROR_NONE;
    jvmtiTable.Deallocate = [](jvmtiEnv*, unsigned char* p) -> jvmtiError {
      // Counts the call before touching the pointer, so handing back a null generic signature
      // would show up in the totals too.
      ++deallocations;
      delete[] p;
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetLocalVariableTable = [](jvmtiEnv*, jmethodID, jint* count,
                                          jvmtiLocalVariableEntry** table) -> jvmtiError {
      // Counted ahead of the error check, so a request that fails is counted as well; the
      // missing-table test relies on that.
      ++tableCalls;
      if (tableError != JVMTI_ERROR_NONE) return tableError;
      const size_t bytes = kLocals.size() * sizeof(jvmtiLocalVariableEntry);
      // Taken as raw bytes rather than as an array of entries, because the block comes back
      // through Deallocate as an unsigned char pointer.
      auto* entries = reinterpret_cast<jvmtiLocalVariableEntry*>(new unsigned char[bytes]);
      for (size_t i = 0; i < kLocals.size(); ++i) {
        const FakeLocal& l = kLocals[i];
        entries[i] = {l.start, l.length, copyText(l.name), copyText(l.sig), copyText(l.generic), l.slot};
      }
      *count = static_cast<jint>(kLocals.size());
      *table = entries;
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetMethodName = [](jvmtiEnv*, jmethodID, char** name, char** sig, char**) -> jvmtiError {
      // On an error neither out pointer is written, so there is nothing for the caller to free.
      if (nameError != JVMTI_ERROR_NONE) return nameError;
      *name = copyText("add");
      *sig = copyText("(IJD)I");
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetMethodDeclaringClass = [](jvmtiEnv*, jmethodID, jclass* out) -> jvmtiError {
      *out = static_cast<jclass>(current()->ref(21));
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetClassSignature = [](jvmtiEnv*, jclass, char** sig, char**) -> jvmtiError {
      *sig = copyText("Lostrel/test/Calls;");
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetClassLoader = [](jvmtiEnv*, jclass, jobject* out) -> jvmtiError {
      // Word 0 stands for the bootstrap loader, which JVMTI gives as null.
      *out = loaderWord != 0 ? current()->ref(loaderWord) : nullptr;
      return JVMTI_ERROR_NONE;
    };
  }
  // Strings handed out per table: name and signature always, generic ones
  // where given; plus the array itself.
  static int tableAllocations() {
    // For kLocals this gives 14: 1 for the array, 2 for each of the six entries, and 1 for the
    // generic signature of "list".
    int n = 1;
    for (const FakeLocal& l : kLocals) n += 2 + (l.generic != nullptr ? 1 : 0);
    return n;
  }
};
int LocalsJvm::tableCalls = 0;
int LocalsJvm::deallocations = 0;
jvmtiError LocalsJvm::tableError = JVMTI_ERROR_NONE;
jvmtiError LocalsJvm::nameError = JVMTI_ERROR_NONE;
jint LocalsJvm::loaderWord = 5;

jmethodID fakeMethod() {
  return reinterpret_cast<jmethodID>(static_cast<intptr_t>(0x60));
}

// Routes log lines of the process-wide VM instance into this object and unhooks it on destruction.
// Declare it before the Context and Method of a test: they are then destroyed first, while the
// callback is still registered.
struct ScopedLog {
  ostrel_test::LogLines log;
  ScopedLog() { Zor::VM::Instance::inst()->registerLogCallback(&log); }
  ~ScopedLog() { Zor::VM::Instance::inst()->registerLogCallback(nullptr); }
};

}  // namespace

TEST(Locals, TableHoldsEveryEntryWithItsSlotAndRange) {
  LocalsJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  {
    Zor::Method method(&ctx, fakeMethod());
    Zor::LocalTable& table = method.locals();
    ASSERT_TRUE(table != Zor::Null);
    EXPECT_EQ(method.numOfSyntethicLocals(), 0);
    ASSERT_EQ(table.size(), static_cast<int>(kLocals.size()));
    size_t i = 0;
    for (auto it = table.begin(); it != table.end(); ++it, ++i) {
      Zor::Local& local = *it;
      const FakeLocal& want = kLocals[i];
      EXPECT_STREQ(local.name(), want.name);
      EXPECT_STREQ(local.desc(), want.sig);
      EXPECT_STREQ(local.generic(), want.generic);
      EXPECT_EQ(local.index(), want.slot);
      // With a table straight from JVMTI both indexes equal the slot; the owning-local test below
      // sets the two fields separately.
      EXPECT_EQ(local.internalIndex(), want.slot);
      EXPECT_EQ(local.start(), want.start);
      // The end is start plus length: "list" gives 3 + 37 = 40 and "a" gives 12 + 28 = 40, the
      // same end as the locals that live from 0.
      EXPECT_EQ(local.end(), want.start + want.length);
      EXPECT_TRUE(local.extraData() == Zor::Null);
    }
    // Without this check an iteration that stopped early, or never started, would pass the loop
    // unnoticed.
    EXPECT_EQ(i, kLocals.size());
    // Asked of the JVM once; element handles freed nothing.
    EXPECT_EQ(&method.locals(), &table);
    EXPECT_EQ(LocalsJvm::tableCalls, 1);
    EXPECT_EQ(LocalsJvm::deallocations, 0);
  }
  // The handle's own name and signature, plus everything of the table.
  EXPECT_EQ(LocalsJvm::deallocations, LocalsJvm::tableAllocations());
}

TEST(Locals, ReverseIterationVisitsTheLastEntryFirst) {
  LocalsJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Method method(&ctx, fakeMethod());
  std::vector<int> slots;
  for (auto it = method.locals().rbegin(); it != method.locals().rend(); ++it) slots.push_back(it->index());
  // These are slots, not positions in the table; 5 and 3 are missing because d and l take two
  // slots each.
  EXPECT_EQ(slots, (std::vector<int>{7, 6, 4, 2, 1, 0}));
}

TEST(Locals, MissingTableIsInvalidLoggedOnceAndNotAskedAgain) {
  LocalsJvm jvm;
  // Set after LocalsJvm is built, since its constructor resets the error codes.
  LocalsJvm::tableError = JVMTI_ERROR_ABSENT_INFORMATION;
  ScopedLog log;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Method method(&ctx, fakeMethod());
  EXPECT_TRUE(method.locals() == Zor::Null);
  // A failed fetch yields the shared invalid table, so callers get a reference they can still ask
  // for size, begin and end.
  EXPECT_EQ(&method.locals(), &Zor::LocalTable::invalid);
  EXPECT_EQ(method.locals().size(), 0);
  EXPECT_EQ(method.locals().begin().index(), method.locals().end().index());
  // -1 tells an unknown table apart from a table with no such locals, which gives 0 in the first
  // test.
  EXPECT_EQ(method.numOfSyntethicLocals(), -1);
  EXPECT_EQ(ctx.lastError(), JVMTI_ERROR_ABSENT_INFORMATION);
  // locals() has been called five times by now; a count of one shows that the failure is
  // remembered as well as a success.
  EXPECT_EQ(LocalsJvm::tableCalls, 1);
  // The doubled semicolon is expected: the class signature ends in one and the debug name puts
  // another before the method name. 101 is the numeric value of JVMTI_ERROR_ABSENT_INFORMATION.
  EXPECT_EQ(log.log.lines, (std::vector<std::string>{"E0 Unable to get local variable table of method: "
                                                     "Lostrel/test/Calls;;add(IJD)I. Error Code: 101"}));
}

TEST(Locals, AnOwningLocalGivesItsStringsBack) {
  LocalsJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  // The entry lives on the stack and holds two allocated strings, so an owner may give back the
  // strings but not the entry.
  Zor::LocalVariableEntry entry{0, 1, copyText("x"), copyText("I"), nullptr, 3, 3};
  { Zor::Local view(&ctx, &entry, false); }
  EXPECT_EQ(LocalsJvm::deallocations, 0);
  { Zor::Local owner(&ctx, &entry, true); }
  // Two, not three: the null generic signature must not be passed to Deallocate.
  EXPECT_EQ(LocalsJvm::deallocations, 2);
  // Asking for ownership of no entry is allowed; the result equals Null and answers with a null
  // name and index -1.
  Zor::Local none(&ctx, nullptr, true);
  EXPECT_TRUE(none == Zor::Null);
  EXPECT_EQ(none.name(), nullptr);
  EXPECT_EQ(none.index(), -1);
}

TEST(Locals, DebugNameIsNullWhenAPartIsUnknown) {
  LocalsJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Method known(&ctx, fakeMethod());
  EXPECT_EQ(DebugUtil::methodDebugName(known), "Lostrel/test/Calls;;add(IJD)I");
  LocalsJvm::nameError = JVMTI_ERROR_INVALID_METHODID;
  // A new handle is needed here, because the name of the first was already read before the error
  // was set.
  Zor::Method nameless(&ctx, fakeMethod());
  EXPECT_EQ(DebugUtil::methodDebugName(nameless), "(null)");
  EXPECT_EQ(DebugUtil::methodDebugName(Zor::Method::invalid), "(null)");
}

TEST(Locals, ReducedInstrumentationCodesHaveNoLocals) {
  struct Case {
    int code;
    bool converted;
    bool expected;
  };
  // The rows sit on both sides of the edges: converted codes 13 and 16 have no locals while 12 and
  // 17 do, and unconverted codes 201 and 204 have none while 200 and 205 do. Codes 13 and 201
  // appear under both flags to show that the flag changes the answer.
  const Case cases[] = {{0, true, true},     {12, true, true},    {13, true, false},  {16, true, false},
                        {17, true, true},    {201, true, true},   {0, false, true},   {200, false, true},
                        {201, false, false}, {204, false, false}, {205, false, true}, {13, false, true}};
  for (const Case& c : cases)
    EXPECT_EQ(Zor::Method::shouldHaveLocals(c.code, c.converted), c.expected) << c.code << " " << c.converted;
}

namespace {
struct FixedLoaderIds : Zor::LoaderIdentifier {
  // A null loader gets -2 and others get 3, the id used in the key below, so loaderWord decides
  // whether a method matches that key.
  int operator()(Zor::Loader& loader) override { return loader == Zor::Null ? -2 : 3; }
};
}  // namespace

// One test: experimental mode cannot be left again in this process.
TEST(Locals, FrameIndexOfAMethodInExperimentalMode) {
  LocalsJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ZizoDude::GrowablePointersArray table;
  // The static pointer is about to refer to a table on this stack frame, so the old value is kept
  // and restored before the frame ends.
  ZizoDude::GrowablePointersArray* saved = Zor::Method::localTables;
  const long long key = Zor::Method::convertToFrameIndexKey(3, "ostrel/test/Calls.add(IJD)I");
  Zor::Method::localTables = &table;
  // The key is registered before the mode check, so the -1 expected from "early" cannot come from
  // a missing key.
  Zor::Method::generateFrameIndex(key);
  // Each test runs in a fresh process under CTest; a repeated run in one
  // process finds experimental mode already on.
  if (!vm->experimentalMode()) {
    Zor::Method early(&ctx, fakeMethod());
    EXPECT_EQ(early.frameIndex(), -1);  // only in experimental mode
    EXPECT_FALSE(early.hasValidFrame());
  }

  static FixedLoaderIds ids;
  vm->enableExperimentalMode(nullptr, &ids);
  Zor::Method::localTables = &table;
  Zor::Method method(&ctx, fakeMethod());
  const int id = Zor::Method::generateFrameIndex(key);
  ASSERT_GT(id, 0);
  // Ids start at 1 and frame indexes at 0, so id 1 is frame 0 and -1 stays free to mean no frame.
  EXPECT_EQ(method.frameIndex(), id - 1);
  struct Case {
    int code;
    bool valid;
  };
  // Among these codes just 0 makes the frame valid; a positive code such as 7 does not. The same
  // Method is asked each time, so the answer has to follow the table.
  for (const Case& c : {Case{-1, false}, Case{-4, false}, Case{7, false}, Case{0, true}}) {
    Zor::registerLocalsTable(id, c.code);
    EXPECT_EQ(method.hasValidFrame(), c.valid) << c.code;
  }
  // Another loader id is another key; a reverted key has no frame.
  LocalsJvm::loaderWord = 0;
  Zor::Method boot(&ctx, fakeMethod());
  EXPECT_EQ(boot.frameIndex(), -1);
  Zor::Method::revertFrameIds({key});
  // The same handle gave id - 1 earlier, so the index must be looked up again and not kept in the
  // Method.
  EXPECT_EQ(method.frameIndex(), -1);
  EXPECT_FALSE(method.hasValidFrame());
  LocalsJvm::nameError = JVMTI_ERROR_INVALID_METHODID;
  Zor::Method nameless(&ctx, fakeMethod());
  EXPECT_EQ(nameless.frameIndex(), -1);
  LocalsJvm::loaderWord = 5;
  // The identifier lives no longer than this test.
  vm->enableExperimentalMode(nullptr, nullptr);
  Zor::Method::localTables = saved;
}
