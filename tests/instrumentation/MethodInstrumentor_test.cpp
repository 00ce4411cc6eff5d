// The instrumentation profile (which methods get frame tracking, with its
// log lines, and the frame ids it gives back) and the method instrumentor's
// visitor chains, on classes built in memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "GeneratedLogLines.h"
#include "VisitorTestSupport.h"
#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodContextSource.h"
#include "instrumentation/MethodInstrumentor.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/InsertedLimits.h"
#include "jvm/Class.h"
#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"

namespace {

using visitor_test::Bytes;
using Lines = std::vector<std::string>;
namespace ChainOp = RUD::Opcodes;

// Static with no parameters in most rows, so no argument takes a slot and the inserted code's own
// locals start at slot 0.
const RUD::u2 kProfileStatic = RUD::MethodModifiers::Public | RUD::MethodModifiers::Static;
// The class that the frame tracking calls go to. Tests append a method name and search the listing
// for the result, so this text must match the emitted class name exactly.
const std::string kFrames = "com/dunmere/lorvik/agent/a/zor/f/v2/LTF";

using Body = std::function<void(RUD::CodeVisitor&, RUD::Code&)>;

// `size` bytes of code: nops, then what `tail` emits (its byte count given),
// then return.
Body sized(int size, int tailBytes, const std::function<void(RUD::CodeVisitor&)>& tail) {
  // One byte is kept for the return and the nops fill what the tail leaves. A size of 30 with a
  // 6-byte tail gives 23 nops, the tail and the return. The tail's count is taken on trust, so a
  // wrong count shifts the code size that the limits are compared with.
  return [=](RUD::CodeVisitor& w, RUD::Code&) {
    for (int i = 0; i < size - tailBytes - 1; ++i) w.nop();
    tail(w);
    w.methodReturn(RUD::Java::Void::TYPE);
  };
}

void nothing(RUD::CodeVisitor&) {}

// A guarded call of test/P.a; the handler catches `type` ("" for all).
Body guarded(const std::string& type) {
  // The protected range holds the call alone: it ends before the jump, so only what test/P.a
  // throws reaches the handler. The handler pops the exception, so both ways into the last label
  // arrive with an empty stack and one frame describes them.
  return [=](RUD::CodeVisitor& w, RUD::Code& code) {
    RUD::ExceptionHandler* h = code.exceptionTable.add(type);
    RUD::LabelId done = w.newLabel();
    RUD::Frame none = RUD::Frame::Invalid;
    w.label(h->start, none);
    w.invoke(ChainOp::invokestatic, w.methodRef("test/P", "a", "()V"));
    w.label(h->end, none);
    w.jump(done);
    // At a handler's start the JVM has cleared the stack and pushed the exception, so this frame
    // is the base frame plus one Throwable. Throwable fits whatever type the table entry catches,
    // the catch-all included.
    RUD::Frame handler = w.baseFrame();
    RUD::VerificationType thrown(RUD::VerificationType::ObjectTag);
    thrown.className = "java/lang/Throwable";
    handler.stack.push_back(thrown);
    w.label(h->handler, handler);
    w.stackManipulation(ChainOp::pop);
    RUD::Frame after = w.baseFrame();
    w.label(done, after);
    w.methodReturn(RUD::Java::Void::TYPE);
  };
}

// The configuration and the frame tables belong to the whole process, so each test starts from
// known settings and puts them back. TearDown writes fixed values instead of remembering the
// earlier ones, and it does not touch the optimisation lists: a test that sets those must clear
// them itself.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created only when absent, because replacing the tables would drop frame ids that earlier
    // tests registered. They stay in place for later tests.
    if (Zor::Method::localTables == nullptr) Zor::Method::localTables = new ZizoDude::GrowablePointersArray();
    limits(0, 0, 0);
    config()->setDisableRuntimeInst(true);
    config()->setDisableInstrumentationFailSafe(false);
  }
  void TearDown() override {
    limits(0, 0, 0);
    config()->setDisableRuntimeInst(false);
    config()->setDisableInstrumentationFailSafe(false);
  }
  // Static, as is limits, so that lambdas that capture nothing can call it.
  static Zor::Configuration* config() { return Zor::VM::Instance::inst()->config(); }
  static void limits(int small, int throwless, int noStores) {
    config()->setThirdSmallMethodsMaxSize(small);
    config()->setThirdThrowlessMethodsMaxSize(throwless);
    config()->setThirdNoStoresMethodsMaxSize(noStores);
  }
};

// What the profile decided for one method: its code, and those log lines that mention an
// optimisation.
struct Decision {
  int code;
  Lines optimizingLines;
};

// Builds a class with the single method m, reads it back from its bytes and asks the profile about
// the parsed method. The log collector has to exist before the question is asked, or the
// decision's lines would be missed. Other log lines are dropped, so a test can compare the list
// exactly.
Decision decide(int version, const Body& body, bool user = true, const std::string& descriptor = "()V") {
  Bytes bytes = visitor_test::buildClass(version, "test/P", "java/lang/Object",
                                         {{"m", descriptor, kProfileStatic, 4, 4, body}});
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  GeneratedLogLines log;
  InstrumentationProfile profile(*c, nullptr, false, user, false, false, 4);
  Decision d{profile.findBestOptimization(*visitor_test::findMethod(*c, "m")), {}};
  for (const std::string& line : log.lines) {
    if (line.find("Optimizing") != std::string::npos) d.optimizingLines.push_back(line);
  }
  return d;
}

}  // namespace

// Checks which optimisation wins and the exact line logged for it. The size limits are inclusive:
// with a limit of 20, a method of 20 bytes is chosen and one of 21 is not. A class that is not a
// user class gets 0 even at version 49, so that question comes before the version.
TEST_F(ProfileTest, OptimisationTable) {
  struct Case {
    const char* what;
    int version;
    int small, throwless, noStores;
    Body body;
    bool user;
    // 0 means no optimisation, -1 an old class version, -2 a method without stores, -3 a small
    // method and -4 a method in which nothing can throw.
    int code;
    std::string line;
  };
  // Six bytes: one for the load, one for the pop, three for the static field read and one for the
  // last pop. Reading a static field may throw, but no local is stored, so only the no-stores rule
  // can apply.
  auto getAndPop = [](RUD::CodeVisitor& w) {
    w.loadLocal(RUD::Java::Int::TYPE, 0);
    w.stackManipulation(ChainOp::pop);
    w.getField(w.fieldRef("test/P", "f", "I"), true);
    w.stackManipulation(ChainOp::pop);
  };
  // Four bytes that break both rules at once: an integer division may throw, and the result goes
  // into a local.
  auto divideAndStore = [](RUD::CodeVisitor& w) {
    w.loadLocal(RUD::Java::Int::TYPE, 0);
    w.loadLocal(RUD::Java::Int::TYPE, 0);
    w.binaryArithmetic(ChainOp::idiv);
    w.storeLocal(RUD::Java::Int::TYPE, 1);
  };
  // The same shape with an addition, which cannot throw. The store still rules out -2, so with
  // both limits at 30 the answer is -4.
  auto addAndStore = [](RUD::CodeVisitor& w) {
    w.loadLocal(RUD::Java::Int::TYPE, 0);
    w.loadLocal(RUD::Java::Int::TYPE, 0);
    w.binaryArithmetic(ChainOp::iadd);
    w.storeLocal(RUD::Java::Int::TYPE, 1);
  };
  const std::string info = "info Optimizing [";
  const Case cases[] = {
      {"old version, even with handlers", 49, 20, 0, 0, guarded("java/lang/Exception"), true, -1,
       info + "OLD CLASS VERSION]: test/P.m(I)V - version: 49"},
      {"version 50 with a handler", 50, 100, 100, 100, guarded(""), true, 0, ""},
      {"20 bytes, small limit 20", 50, 20, 0, 0, sized(20, 0, nothing), true, -3,
       info + "SMALL METHOD]: test/P.m(I)V - code size: 20"},
      {"21 bytes, small limit 20", 50, 20, 0, 0, sized(21, 0, nothing), true, 0, ""},
      {"field read, no stores", 50, 0, 0, 30, sized(30, 6, getAndPop), true, -2,
       info + "No STORES METHOD]: test/P.m(I)V - code size: 30"},
      {"field read may throw", 50, 0, 30, 30, sized(30, 6, getAndPop), true, -2,
       info + "No STORES METHOD]: test/P.m(I)V - code size: 30"},
      {"only a division throws, and it stores", 50, 0, 30, 30, sized(30, 4, divideAndStore), true, 0, ""},
      {"no throwing instruction", 50, 0, 30, 30, sized(30, 4, addAndStore), true, -4,
       info + "NO THROWS METHOD]: test/P.m(I)V - code size: 30"},
      {"limits off", 50, 0, -1, 0, sized(2, 0, nothing), true, 0, ""},
      {"not a user class", 49, 20, 20, 20, sized(2, 0, nothing), false, 0, ""},
  };
  for (const Case& c : cases) {
    // Set again for each row, since the limits of the row before would otherwise still hold.
    limits(c.small, c.throwless, c.noStores);
    // The bodies load an int from slot 0, so the method needs an int parameter. The expected log
    // lines carry the same descriptor.
    Decision d = decide(c.version, c.body, c.user, "(I)V");
    EXPECT_EQ(d.code, c.code) << c.what;
    // An empty expected line means that no optimisation line may be logged at all, not that the
    // text goes unchecked.
    EXPECT_EQ(d.optimizingLines, c.line.empty() ? Lines{} : Lines{c.line}) << c.what;
  }
}

// The user's lists keep an optimisation away from named methods, classes
// and packages (the class here is test/P, its method m); the other
// optimisation's lists change nothing.
TEST_F(ProfileTest, TheUsersListsKeepAnOptimisationAway) {
  auto getAndPop = [](RUD::CodeVisitor& w) {
    w.getField(w.fieldRef("test/P", "f", "I"), true);
    w.stackManipulation(ChainOp::pop);
  };
  auto addAndStore = [](RUD::CodeVisitor& w) {
    w.loadLocal(RUD::Java::Int::TYPE, 0);
    w.loadLocal(RUD::Java::Int::TYPE, 0);
    w.binaryArithmetic(ChainOp::iadd);
    w.storeLocal(RUD::Java::Int::TYPE, 1);
  };
  enum List { StoreMethods, StoreClasses, StorePackages, ThrowMethods, ThrowClasses, ThrowPackages };
  // Each row sets one list to one value. Classes are written with dots, methods in brackets after
  // their class, and spaces around an entry do not matter. A package must match as a whole name:
  // "tes" does not cover test.
  struct Case {
    const char* what;
    List list;
    const char* value;
    bool throwless;  // the body that no instruction of can throw, else the one without stores
    int code;
  };
  // Each body qualifies for one optimisation only: the addition also stores, and the field read
  // may throw. So when the list takes that optimisation away the answer is 0 and the other one
  // cannot step in.
  const Case cases[] = {
      {"throw-less, the method listed", ThrowMethods, "test.P[m]", true, 0},
      {"throw-less, another method listed", ThrowMethods, "test.P[other, n]", true, -4},
      {"throw-less, the class listed", ThrowClasses, "other.Q, test.P", true, 0},
      {"throw-less, the package listed", ThrowPackages, "test", true, 0},
      {"throw-less, the package listed with a slash", ThrowPackages, "test/", true, 0},
      {"throw-less, a prefix of the package's name", ThrowPackages, "tes", true, -4},
      {"throw-less, only the stores lists name it", StoreClasses, "test.P", true, -4},
      {"no stores, the method listed", StoreMethods, "test.P[m]", false, 0},
      {"no stores, the class listed", StoreClasses, "test.P", false, 0},
      {"no stores, the package listed", StorePackages, " test ", false, 0},
      {"no stores, only the throw-less lists name it", ThrowClasses, "test.P", false, -2},
  };
  // Writes all six lists every time, with five of them empty, so nothing is left over from the row
  // before. Called with an empty value it clears every list, which is how the test ends.
  auto set = [](List list, const std::string& value) {
    Zor::Configuration* c = config();
    c->setDisableMethodStoresOptimizations(list == StoreMethods ? value : "");
    c->setDisableClassStoresOptimizations(list == StoreClasses ? value : "");
    c->setDisablePackageStoresOptimizations(list == StorePackages ? value : "");
    c->setDisableMethodThrowlessOptimizations(list == ThrowMethods ? value : "");
    c->setDisableClassThrowlessOptimizations(list == ThrowClasses ? value : "");
    c->setDisablePackageThrowlessOptimizations(list == ThrowPackages ? value : "");
  };
  // The small-method limit stays at 0, so -3 cannot hide the two optimisations under test.
  limits(0, 30, 30);
  for (const Case& c : cases) {
    set(c.list, c.value);
    const Decision d =
        decide(50, c.throwless ? sized(30, 4, addAndStore) : sized(30, 6, getAndPop), true, "(I)V");
    EXPECT_EQ(d.code, c.code) << c.what;
  }
  set(StoreMethods, "");
}

// Frame ids are registered process-wide, so a class whose rewrite is given up has to hand its ids
// back. With the fail-safe off the profile records no keys, revert has nothing to undo and the
// registration stays.
TEST_F(ProfileTest, RevertGivesTheFrameIdsBackUnlessTheFailSafeIsOff) {
  for (bool failSafeOff : {false, true}) {
    config()->setDisableInstrumentationFailSafe(failSafeOff);
    RUD::Class model(52, "test/R", RUD::ClassModifiers::Public);
    InstrumentationProfile profile(model, nullptr, false, true, false, false, 4);
    // The two rounds need different keys, because the second round runs with the fail-safe off and
    // leaves its key registered.
    const std::string key = std::string("test/R.m()V") + (failSafeOff ? "off" : "on");
    const int id = profile.generateFrameIndexInProfile(4, key);
    ASSERT_GT(id, 0);
    // Asking again with the same key gives the same id, but the key is recorded once per call.
    // That is why two equal entries are expected below.
    EXPECT_EQ(profile.generateFrameIndexInProfile(4, key), id);
    const long long frameKey = Zor::Method::convertToFrameIndexKey(4, key);
    const std::vector<long long> recorded =
        failSafeOff ? std::vector<long long>() : std::vector<long long>{frameKey, frameKey};
    EXPECT_EQ(profile.frameKeys(), recorded);
    profile.revert();
    // Ids count from one and the table's indexes from zero: if the id were 5, the lookup would
    // give 4. After a real revert the key is unknown and gives -1.
    EXPECT_EQ(Zor::Method::frameIndexForKey(frameKey), failSafeOff ? id - 1 : -1) << failSafeOff;
  }
}

namespace {

// The outcome of one rewrite. Here ok tells only whether the visitor chain ran; a class that could
// not be written shows up as a single placeholder in lines. The limits stay 0 for a method without
// code.
struct Rewritten {
  bool ok;
  Lines lines;
  int maxStack;
  int maxLocals;
  int frameId;
};

// The defaults describe an ordinary user class. The flags go to the profile as they stand and are
// not worked out from name or super, so a test for a class loader or a Throwable must set both the
// superclass and the flag.
struct ClassShape {
  int version = 52;
  std::string name = "test/P";
  std::string super = "java/lang/Object";
  bool user = true;
  bool throwable = false;
  bool loader = false;
  bool route = false;
};

// Takes one method through the whole path: build the class, parse it, run the instrumentor over
// it, write it and list the written code. The optimisation is passed in directly rather than
// decided by the profile, so a test can pick a chain without shaping a body for it.
Rewritten instrument(const ClassShape& shape, const std::string& method, const std::string& descriptor,
                     RUD::u2 flags, const Body& body, int optimization = 0, int maxStack = 3,
                     int maxLocals = 3) {
  Bytes bytes = visitor_test::buildClass(shape.version, shape.name, shape.super,
                                         {{method, descriptor, flags, maxStack, maxLocals, body}});
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  // The order here is route, user, throwable, loader, which is not the order of the fields in
  // ClassShape. All four are bool, so a swap would still compile.
  InstrumentationProfile profile(*c, nullptr, shape.route, shape.user, shape.throwable, shape.loader, 4);
  RUD::Method* m = visitor_test::findMethod(*c, method);
  MethodInstrumentor instrumentor(profile, *m, optimization);
  // Braces evaluate their values from left to right, so apply runs before the frame id is read.
  // With parentheses that order would not be guaranteed.
  Rewritten r{instrumentor.apply(), {}, 0, 0, instrumentor.frameId()};
  // An abstract method has no code to take limits from or to list.
  if (!m->code.hasData()) return r;
  // The limits come from the model before the class is written, so they say nothing about whether
  // the write worked.
  r.maxStack = m->code->max_stack;
  r.maxLocals = m->code->max_locals;
  bool ok = false;
  Bytes out = writeClass(*c, &ok);
  r.lines = ok ? visitor_test::listing(out, method) : Lines{"<write failed>"};
  return r;
}

bool has(const Lines& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The constructor call uses up one reference, so the dup leaves another for the throw. The body
// needs a stack of 2, a number the limit rows below build on.
void throwNew(RUD::CodeVisitor& w) {
  w.newObject(w.classRef("java/lang/RuntimeException"), false);
  w.stackManipulation(ChainOp::dup);
  w.invoke(ChainOp::invokespecial, w.methodRef("java/lang/RuntimeException", "<init>", "()V"));
  w.throwException();
}

}  // namespace

// A method without code counts as handled, not as a failure, so one abstract method does not make
// the rewrite of its class fail.
TEST_F(ProfileTest, AbstractMethodNeedsNoChain) {
  Rewritten r =
      instrument(ClassShape{}, "m", "()V", RUD::MethodModifiers::Public | RUD::MethodModifiers::Abstract,
                 [](RUD::CodeVisitor&, RUD::Code&) {});
  EXPECT_TRUE(r.ok);
}

TEST_F(ProfileTest, ChainsByKindOfMethod) {
  struct Case {
    const char* what;
    ClassShape shape;
    int optimization;
    Body body;
    // Three kinds of inserted code: tracked registers a frame and has an id, shadow is the lighter
    // form that an optimised method with a handler gets, and thrown reports the exception just
    // before a throw.
    bool tracked, shadow, thrown;
  };
  ClassShape other;
  other.user = false;
  const Case cases[] = {
      {"user method with a handler", ClassShape{}, 0, guarded("java/lang/Exception"), true, false, false},
      {"optimised method with a handler", ClassShape{}, -3, guarded(""), false, true, false},
      {"other class, no handler", other, 0, sized(4, 3, [](RUD::CodeVisitor& w) { w.nop(); }), false, false,
       false},
      {"other class, a throw", other, 0, [](RUD::CodeVisitor& w, RUD::Code&) { throwNew(w); }, false, false,
       true},
  };
  for (const Case& c : cases) {
    Rewritten r = instrument(c.shape, "m", "()V", kProfileStatic, c.body, c.optimization);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(has(r.lines, kFrames + ".nSPAR"), c.tracked) << c.what;
    EXPECT_EQ(r.frameId > 0, c.tracked) << c.what;
    EXPECT_EQ(has(r.lines, kFrames + ".gCF"), c.shadow) << c.what;
    // The call belongs to exception handlers, and both rows that expect it have one. A tracked
    // method without a handler has no such call, so a new row of that kind would need a column of
    // its own.
    EXPECT_EQ(has(r.lines, ".CHh"), c.tracked || c.shadow) << c.what;
    EXPECT_EQ(has(r.lines, "a/zor/N.EHh"), c.thrown) << c.what;
  }
}

TEST_F(ProfileTest, TheThrowSiteReportOfATrackedMethodHasItsOwnCallSite) {
  // Call sites are numbered from 0 in code order: test/P.a gets 0, the constructor 1 and the
  // inserted report 2. The report is numbered like the method's own calls, hence the constant 2 in
  // the expected lines.
  Rewritten r = instrument(ClassShape{}, "m", "()V", kProfileStatic, [](RUD::CodeVisitor& w, RUD::Code&) {
    w.invoke(ChainOp::invokestatic, w.methodRef("test/P", "a", "()V"));
    throwNew(w);
  });
  ASSERT_TRUE(r.ok);
  // Sites: test/P.a, the exception's constructor, then the report.
  auto report = std::find(r.lines.begin(), r.lines.end(),
                          "invokestatic com/dunmere/lorvik/agent/a/zor/N.EHh (Ljava/lang/Throwable;)V");
  // This has to end the test, because the next check steps four lines back from the iterator.
  ASSERT_NE(report, r.lines.end());
  EXPECT_EQ(Lines(report - 4, report + 1),
            (Lines{"dup", "aload 1", "iload 0", "const 2",
                   "invokestatic com/dunmere/lorvik/agent/a/zor/N.EHh (Ljava/lang/Throwable;)V"}));
}

TEST_F(ProfileTest, ClassLoaderVisitorOnlyInTheListedMethods) {
  struct Case {
    std::string className;
    std::string name;
    std::string descriptor;
    int version;
    bool visited;
    // The local that holds the class name. Slot 0 is this, so it is usually 1; where another
    // String comes first it is 2.
    int nameSlot;
  };
  const Case cases[] = {
      {"test/Loader", "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;", 52, true, 1},
      {"test/Loader", "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;", 52, false, 0},
      {"test/Loader", "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;", 49, true, 1},
      {"org/jboss/modules/ModuleClassLoader", "findClass", "(Ljava/lang/String;ZZ)Ljava/lang/Class;", 52,
       true, 1},
      {"test/Loader", "findClass", "(Ljava/lang/String;ZZ)Ljava/lang/Class;", 52, false, 0},
      // The name, not the module name (null for the unnamed module).
      {"org/eclipse/osgi/internal/loader/ModuleClassLoader", "findClass",
       "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Class;", 52, true, 2},
  };
  for (const Case& c : cases) {
    ClassShape shape;
    shape.name = c.className;
    shape.super = "java/lang/ClassLoader";
    shape.loader = true;
    // A user class would have its frame registration at the entry. Without it the loader's code
    // comes first, and the check of the listing's first line relies on that.
    shape.user = false;
    shape.version = c.version;
    // Four locals: the arguments of the widest descriptor, this counted.
    Rewritten r = instrument(
        shape, c.name, c.descriptor, RUD::MethodModifiers::Public,
        [](RUD::CodeVisitor& w, RUD::Code&) {
          w.loadConstant(RUD::Java::null);
          w.methodReturn(RUD::Java::ConstObjectType::TYPE);
        },
        0, 3, 4);
    ASSERT_TRUE(r.ok) << c.className << c.name << c.descriptor;
    // This package prefix is a constant only the inserted code loads, so it tells whether the
    // visitor was in the chain.
    EXPECT_EQ(has(r.lines, "ldc \"com.dunmere.lorvik.agent.\""), c.visited)
        << c.className << c.name << c.descriptor;
    // Frames are needed from version 50 on only.
    if (c.visited) {
      // The body has no branch of its own, so a frame in the listing can only come from the branch
      // inserted at the entry.
      EXPECT_EQ(has(r.lines, " frame"), c.version >= 50) << c.className << c.version;
      EXPECT_EQ(r.lines.front(), "aload " + std::to_string(c.nameSlot)) << c.className << c.name;
    }
  }
}

// With the route flag set, the throw report goes through java/lang/Thread and nothing may refer to
// the agent's own class. The two bodies differ in how they end, since the stamp is written at a
// return and not at a throw.
TEST_F(ProfileTest, ThrowableConstructorBeforeVmInitTakesTheThreadRoute) {
  ClassShape shape;
  shape.name = "test/SomeEx";
  shape.super = "java/lang/RuntimeException";
  shape.user = false;
  shape.throwable = true;
  shape.route = true;
  Rewritten r =
      instrument(shape, "<init>", "()V", RUD::MethodModifiers::Public, [](RUD::CodeVisitor& w, RUD::Code&) {
        w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
        w.invoke(ChainOp::invokespecial, w.methodRef("java/lang/RuntimeException", "<init>", "()V"));
        w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
        w.throwException();
      });
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(has(r.lines, "invokestatic java/lang/Thread.EHh"));
  EXPECT_FALSE(has(r.lines, "a/zor/N."));
  // No return: the constructor only throws, so no stamp is written.
  EXPECT_FALSE(has(r.lines, "putfield java/lang/Throwable.exh$"));
  // The same constructor with a normal return: now the long field of Throwable is written before
  // it.
  Rewritten returning =
      instrument(shape, "<init>", "()V", RUD::MethodModifiers::Public, [](RUD::CodeVisitor& w, RUD::Code&) {
        w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
        w.invoke(ChainOp::invokespecial, w.methodRef("java/lang/RuntimeException", "<init>", "()V"));
        w.methodReturn(RUD::Java::Void::TYPE);
      });
  EXPECT_TRUE(has(returning.lines, "putfield java/lang/Throwable.exh$ J"));
}

namespace {

// Feature visitors: one that marks each method entry, placed where the
// registry's visitors go.
class EntryMark : public RUD::CodeVisitor {
 public:
  explicit EntryMark(RUD::CodeVisitor& n) : RUD::CodeVisitor(n) {}
  // The base call goes first and lets the visitors behind this one emit their entry code, so the
  // mark lands after it. The mark is then sent down the chain like any call of the method, which
  // is how it gets a call-site number.
  void begin() override {
    RUD::CodeVisitor::begin();
    invoke(ChainOp::invokestatic, methodRef("test/Feature", "mark", "()V"));
  }
};

// The registry's answer: a `Visitor` in front of each method's chain.
template <typename Visitor>
class FeaturesOf : public Zor::AgentInstrumentations {
 public:
  int agentInstrumentations(const std::string&) override { return 1; }
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class&, int, const std::string&,
                                              RUD::Method&) override {
    // A new visitor for each method, tied to that method's chain. Nothing here keeps it or deletes
    // it.
    return new Visitor(next);
  }
};

using MarkingFeatures = FeaturesOf<EntryMark>;

// Gives every method the same hash, which is easy to spot in the listing as the constant -7L.
class FixedContext : public MethodContextSource {
 public:
  void contextOf(RUD::Method&, int& kind, long long& hash) override {
    kind = 0;
    hash = -7;
  }
};

}  // namespace

TEST_F(ProfileTest, FeatureVisitorsSitBetweenTheThrowSitesAndFrameTracking) {
  MarkingFeatures features;
  FixedContext context;
  Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(&features);
  MethodContextSource::install(&context);
  Rewritten r = instrument(ClassShape{}, "m", "()V", kProfileStatic, sized(1, 0, nothing));
  // Both registered objects are locals of this test, so they are taken out before the first
  // assertion that could return early. Otherwise later tests would call into objects that no
  // longer exist.
  Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(nullptr);
  MethodContextSource::install(nullptr);
  // The frame id depends on what was registered earlier in the process, so the expected listing
  // takes it from the result instead of naming a number.
  ASSERT_TRUE(r.ok);
  // The mark comes after the frame's registration (it is outside it in the
  // chain) and gets a call-site number from the frame tracking inside.
  EXPECT_EQ(r.lines, (Lines{"const -7L", "invokestatic " + kFrames + ".upctx (J)V",
                            "const " + std::to_string(r.frameId), "invokestatic " + kFrames + ".nSPAR (I)I",
                            "istore 0", "invokestatic " + kFrames + ".gIS ()[I", "astore 1", "aload 1",
                            "iload 0", "const 0", "invokestatic test/Feature.mark ()V", "iload 0",
                            "invokestatic " + kFrames + ".ppctx (I)V", "return"}));
}

namespace {

void callA(RUD::CodeVisitor& w) {
  w.invoke(ChainOp::invokestatic, w.methodRef("test/P", "a", "()V"));
}

void superConstructor(const std::string& super, RUD::CodeVisitor& w) {
  w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
  w.invoke(ChainOp::invokespecial, w.methodRef(super, "<init>", "()V"));
  w.methodReturn(RUD::Java::Void::TYPE);
}

// A feature visitor that says what it inserts: a call at the entry, which
// pushes nothing.
class TellingMark : public InsertingVisitor {
 public:
  explicit TellingMark(RUD::CodeVisitor& n) : InsertingVisitor(n) {}
  void begin() override {
    RUD::CodeVisitor::begin();
    invoke(ChainOp::invokestatic, methodRef("test/Feature", "mark", "()V"));
  }
};

using TellingFeatures = FeaturesOf<TellingMark>;
// A feature visitor that inserts nothing and says so.
using PassingFeatures = FeaturesOf<InsertingVisitor>;

}  // namespace

// A method's limits grow by what the code inserted into it needs, counted
// from the stack that code finds where it goes (known at the entry and at
// a handler's start, so there the method's own depth may already cover
// it); a method into which nothing goes keeps its own.
TEST_F(ProfileTest, TheLimitsGrowByWhatTheInsertedCodeNeeds) {
  struct Case {
    const char* what;
    ClassShape shape;
    std::string name;
    std::string descriptor;
    RUD::u2 flags;
    int optimization;
    Zor::AgentInstrumentations* features;
    int stack, locals;  // declared
    Body body;
    // The limits expected after the rewrite. Where the depth at the insertion is unknown, the need
    // is added to the declared stack; at the entry, where the stack is empty, the larger of the
    // two counts.
    int grownStack, grownLocals;
  };
  ClassShape other;
  other.user = false;
  ClassShape loader = other;
  loader.name = "test/Loader";
  loader.super = "java/lang/ClassLoader";
  loader.loader = true;
  ClassShape throwable = other;
  throwable.name = "test/SomeEx";
  throwable.super = "java/lang/RuntimeException";
  throwable.throwable = true;
  // No flag is set here: the class name alone brings in the code for Thread.
  ClassShape thread = other;
  thread.name = "java/lang/Thread";
  const RUD::u2 instance = RUD::MethodModifiers::Public;
  MarkingFeatures marking;
  TellingFeatures telling;
  PassingFeatures passing;
  // Key 0 and the default lead to the same label, so the switch has no effect when run. It shows
  // that merely visiting a switch does not count as inserting something.
  const Body switchOnly = [](RUD::CodeVisitor& w, RUD::Code&) {
    w.loadConstant(RUD::Java::Int(0));
    RUD::LabelId done = w.newLabel();
    std::vector<int32_t> keys{0};
    std::vector<RUD::LabelId> targets{done};
    w.switchCase(keys, targets, done);
    RUD::Frame entry = w.baseFrame();
    w.label(done, entry);
    w.methodReturn(RUD::Java::Void::TYPE);
  };
  // A tracked call needs three values, the array, the index and the number, so 0 becomes 3. A
  // tracked throw adds the exception's copy as well: 2 + 1 + 3 = 6. The loader's three values sit
  // on an empty stack, so a declared 1 becomes 3, not 4. In the Throwable constructor the depth at
  // the return is not known, so this and a long, which takes two slots, go on top of the declared
  // 1 and give 4. The silent feature visitor costs 5 stack slots and 2 locals: 3 and 3 become 8
  // and 5.
  const Case cases[] = {
      {"other class, nothing inserted", other, "m", "()V", kProfileStatic, 0, nullptr, 3, 3,
       sized(4, 3, [](RUD::CodeVisitor& w) { w.nop(); }), 3, 3},
      {"other class, a switch visited but nothing inserted", other, "m", "()V", kProfileStatic, 0, nullptr, 1,
       0, switchOnly, 1, 0},
      {"other class, a throw: the exception's copy", other, "m", "()V", kProfileStatic, 0, nullptr, 2, 0,
       [](RUD::CodeVisitor& w, RUD::Code&) { throwNew(w); }, 3, 0},
      {"tracked method returning: a long on the entry's empty stack, the position at the return",
       ClassShape{}, "m", "()V", kProfileStatic, 0, nullptr, 0, 0, sized(1, 0, nothing), 2, 2},
      {"tracked method, a call: its call-site number", ClassShape{}, "m", "()V", kProfileStatic, 0, nullptr,
       0, 0,
       [](RUD::CodeVisitor& w, RUD::Code&) {
         callA(w);
         w.methodReturn(RUD::Java::Void::TYPE);
       },
       3, 2},
      {"tracked method, a throw: the report's number above the exception's copy", ClassShape{}, "m", "()V",
       kProfileStatic, 0, nullptr, 2, 0, [](RUD::CodeVisitor& w, RUD::Code&) { throwNew(w); }, 6, 2},
      {"tracked method with a handler", ClassShape{}, "m", "()V", kProfileStatic, 0, nullptr, 1, 0,
       guarded("java/lang/Exception"), 4, 2},
      {"optimised method with a handler: the caught exception, its copy and the position", ClassShape{}, "m",
       "()V", kProfileStatic, -3, nullptr, 1, 0, guarded(""), 3, 1},
      {"class loader: three values on the entry's empty stack", loader, "loadClass",
       "(Ljava/lang/String;Z)Ljava/lang/Class;", instance, 0, nullptr, 1, 3,
       [](RUD::CodeVisitor& w, RUD::Code&) {
         w.loadConstant(RUD::Java::null);
         w.methodReturn(RUD::Java::ConstObjectType::TYPE);
       },
       3, 3},
      {"Throwable constructor: this and the stamp at the return", throwable, "<init>", "()V", instance, 0,
       nullptr, 1, 1,
       [](RUD::CodeVisitor& w, RUD::Code&) { superConstructor("java/lang/RuntimeException", w); }, 4, 1},
      {"Thread constructor: this and the stack's length", thread, "<init>", "()V", instance, 0, nullptr, 1, 1,
       [](RUD::CodeVisitor& w, RUD::Code&) { superConstructor("java/lang/Object", w); }, 3, 1},
      {"Thread's uncaught report: the exception on the entry's empty stack", thread,
       "dispatchUncaughtException", "(Ljava/lang/Throwable;)V", instance, 0, nullptr, 0, 2,
       [](RUD::CodeVisitor& w, RUD::Code&) { w.methodReturn(RUD::Java::Void::TYPE); }, 1, 2},
      {"a feature visitor that does not say what it inserts: the most any chain adds", other, "m", "()V",
       kProfileStatic, 0, &marking, 3, 3, sized(4, 3, [](RUD::CodeVisitor& w) { w.nop(); }), 8, 5},
      {"a feature visitor that says what it inserts: its call's number in a tracked method", ClassShape{},
       "m", "()V", kProfileStatic, 0, &telling, 0, 0, sized(1, 0, nothing), 3, 2},
      {"a feature visitor that says it inserts nothing", other, "m", "()V", kProfileStatic, 0, &passing, 3, 3,
       sized(4, 3, [](RUD::CodeVisitor& w) { w.nop(); }), 3, 3},
  };
  for (const Case& c : cases) {
    Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(c.features);
    Rewritten r =
        instrument(c.shape, c.name, c.descriptor, c.flags, c.body, c.optimization, c.stack, c.locals);
    // Taken out before the assertions, which may leave the test while the feature objects are
    // about to be destroyed.
    Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(nullptr);
    ASSERT_TRUE(r.ok) << c.what;
    // The limits were read before the write, so without this check a class that cannot be written
    // could still show the right numbers.
    ASSERT_NE(r.lines, Lines{"<write failed>"}) << c.what;
    EXPECT_EQ(r.maxStack, c.grownStack) << c.what;
    EXPECT_EQ(r.maxLocals, c.grownLocals) << c.what;
  }
}
