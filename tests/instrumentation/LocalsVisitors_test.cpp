// The locals-tracking visitors on methods built in memory: the rewritten
// code, written and read back, listed one instruction a line (frames at
// labels with their types).
#include <gtest/gtest.h>

#include "GeneratedLogLines.h"
#include "VisitorTestSupport.h"
#include "instrumentation/visitors/RozLocalsVisitor.h"
#include "instrumentation/visitors/ShadowFrameVisitor.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

namespace {

using visitor_test::Bytes;
using Lines = std::vector<std::string>;
namespace LocalsOp = RUD::Opcodes;

const RUD::u2 kLocalsStatic = RUD::MethodModifiers::Public | RUD::MethodModifiers::Static;
const std::string kLtf = "com/dunmere/lorvik/agent/a/zor/f/v2/LTF";
const std::string kHooks = "com/dunmere/lorvik/agent/a/zor/N";

// The shared listing, with the constant forms told apart and the frames'
// types shown: T I F D J N u(this) O(class) U(new).
class FormListing : public visitor_test::Listing {
 public:
  // The buffer is kept by reference to turn label ids into bytecode offsets, so it must outlive
  // the listing.
  explicit FormListing(const RUD::CodeBuffer& b) : Listing(b), buf(b) {}
  void loadConstant(const RUD::Java::Byte& v) override {
    lines.push_back("bipush " + std::to_string(static_cast<int8_t>(v.value)));
  }
  void loadConstant(const RUD::Java::Short& v) override {
    lines.push_back("sipush " + std::to_string(v.value));
  }
  void arrayStore(const RUD::Java::Type& t) override {
    lines.push_back(t == RUD::Java::Int::TYPE ? "iastore" : "xastore");
  }
  void stackManipulation(LocalsOp::Value o) override {
    if (o == LocalsOp::pop2) return lines.push_back("pop2");
    Listing::stackManipulation(o);
  }
  void increment(RUD::u2 i, int16_t d) override {
    lines.push_back("iinc " + std::to_string(i) + " " + std::to_string(d));
  }
  void invoke(LocalsOp::Value o, const RUD::ConstantInterfaceMethodRef& m) override {
    lines.push_back("invokeinterface " + std::string(m.className) + "." + std::string(m.name));
  }
  using Listing::invoke;
  void invoke(const RUD::ConstantInvokeDynamic& s) override {
    lines.push_back("invokedynamic " + std::string(s.name));
  }
  void label(RUD::LabelId l, RUD::Frame& f) override {
    // Labels without a frame print nothing, so a branch target shows up only where the stack map
    // has an entry.
    if (!f.valid) return;
    // Frames read from the file may name their classes by pool index only.
    if (pool != nullptr) {
      RUD::Frame::updateVerificationTypeVector(*pool, f.locals);
      RUD::Frame::updateVerificationTypeVector(*pool, f.stack);
    }
    lines.push_back("L" + std::to_string(buf.toBc(l)) + " [" + types(f.locals) + "] [" + types(f.stack) +
                    "]");
  }

 private:
  static std::string types(const RUD::VerificationTypes& list) {
    // The position in this string is the class file's tag number, from 0 for Top to 8 for
    // uninitialized; a larger tag prints as a question mark. An int, an int and an int array come
    // out as I,I,O([I).
    static const char* const tags = "TIFDJNuOU";
    std::string out;
    for (const RUD::VerificationType& t : list) {
      if (!out.empty()) out += ",";
      out += t.tag < 9 ? tags[t.tag] : '?';
      if (t.tag == RUD::VerificationType::ObjectTag) {
        out += "(" + (t.className.empty() ? "#" + std::to_string(t.index) : t.className.str()) + ")";
      }
    }
    return out;
  }
  const RUD::CodeBuffer& buf;
};

Lines formListing(const Bytes& bytes, const std::string& method) {
  // Works on the written bytes, not on the model that was changed, so what is compared has passed
  // through the writer and the reader. A missing method or unreadable code gives a one-line
  // listing in angle brackets, which shows up in the comparison instead of stopping the test.
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  RUD::Method* m = visitor_test::findMethod(*c, method);
  if (m == nullptr || !m->code.hasData()) return {"<missing>"};
  RUD::Code& code = m->code.innerCast();
  FormListing list(code.buffer);
  if (!code.visit(list, RUD::Code::AnalysisOnly)) return {"<unreadable>"};
  return list.lines;
}

// The visitors alone leave the method's limits as they were (the method
// instrumentor grows them); the reader refuses frames beyond max_locals, so
// these rewrites get room before they are written.
void withRoomForNewLocals(RUD::Code& code) {
  // Eight is ample here: the visitors in these tests reserve one to three slots, and recording a
  // call site puts three more values on the stack (array, index, site number).
  code.max_stack = static_cast<RUD::u2>(code.max_stack + 8);
  code.max_locals = static_cast<RUD::u2>(code.max_locals + 8);
}

// Runtime dispatch off unless a test asks for it: the listings then end
// the prologue at the integer stack's store.
class LocalsVisitors : public ::testing::Test {
 protected:
  void SetUp() override {
    config()->setDisableRuntimeInst(true);
    config()->setDisableStackReallocation(false);
  }
  // The configuration is shared through the VM instance, so a test that flips a switch would
  // otherwise change the tests run after it.
  void TearDown() override {
    config()->setDisableRuntimeInst(false);
    config()->setDisableStackReallocation(false);
  }
  static Zor::Configuration* config() { return Zor::VM::Instance::inst()->config(); }
};

// As in a method instrumentor's chain: the visitor has a next one (here one
// that passes everything on), so the call sites are counted from 0.
Lines rozListing(const Bytes& bytes, const std::string& method, int frameId, int contextType,
                 long long hash) {
  Bytes out = visitor_test::rewrite(
      bytes, method,
      [&](RUD::Code& code) {
        std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
        std::unique_ptr<RUD::CodeVisitor> passOn(new RUD::CodeVisitor());
        // The first visitor is given a reference to passOn, which stays valid: moving the
        // unique_ptr into the chain changes the owner but not the object's address. The visitor
        // must be built before the move, since passOn is null afterwards.
        chain.emplace_back(
            new RozLocalsVisitor(*passOn, code, frameId, contextType, hash, "test/T." + method));
        chain.push_back(std::move(passOn));
        return chain;
      },
      withRoomForNewLocals);
  return out.empty() ? Lines{"<rewrite failed>"} : formListing(out, method);
}

Lines shadowListing(const Bytes& bytes, const std::string& method, bool route) {
  Bytes out = visitor_test::rewrite(
      bytes, method,
      [&](RUD::Code& code) {
        std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
        chain.emplace_back(new ShadowFrameVisitor(code, route));
        return chain;
      },
      withRoomForNewLocals);
  return out.empty() ? Lines{"<rewrite failed>"} : formListing(out, method);
}

// static int local() { int x = 7; return x; }   and
// static void wide(long a, int b) { int c = b; c++; }  with a debug table.
Bytes localsClass() {
  // Locals of wide: the long takes slots 0 and 1, b is 2 and c is 3, which gives the limit of 4.
  return visitor_test::buildClass(
      52, "test/T", "java/lang/Object",
      {{"local", "()I", kLocalsStatic, 1, 1,
        [](RUD::CodeVisitor& w, RUD::Code&) {
          w.loadConstant(RUD::Java::Byte(7));
          w.storeLocal(RUD::Java::Int::TYPE, 0);
          w.loadLocal(RUD::Java::Int::TYPE, 0);
          w.methodReturn(RUD::Java::Int::TYPE);
        }},
       {"wide", "(JI)V", kLocalsStatic, 1, 4, [](RUD::CodeVisitor& w, RUD::Code& code) {
          RUD::Array<RUD::LocalVariable>& vars = code.localVariables.preAddition();
          RUD::LocalVariable* b = vars.push(new RUD::LocalVariable(&code.buffer, 2, "b", "I"));
          RUD::LocalVariable* c = vars.push(new RUD::LocalVariable(&code.buffer, 3, "c", "I"));
          RUD::Frame none = RUD::Frame::Invalid;
          // A variable's range is bounded by labels that have to be placed in the code. Both
          // ranges open at offset 0 and close after the return, so they span the whole method.
          // Each label gets its own copy of the frame, because label takes it by non-const
          // reference.
          for (RUD::LabelId l : {b->start, c->start}) {
            RUD::Frame f = none;
            w.label(l, f);
          }
          w.loadLocal(RUD::Java::Int::TYPE, 2);
          w.storeLocal(RUD::Java::Int::TYPE, 3);
          w.increment(3, 1);
          w.methodReturn(RUD::Java::Void::TYPE);
          for (RUD::LabelId l : {b->end, c->end}) {
            RUD::Frame f = none;
            w.label(l, f);
          }
        }}});
}

// static void guarded(int a) { try { a(); } catch (E) { } } with two table
// entries on one handler: the first names `firstType` ("" catches all),
// the second `secondType`.
Bytes handlerClass(const std::string& firstType, const std::string& secondType) {
  return visitor_test::buildClass(
      52, "test/T", "java/lang/Object",
      {{"guarded", "(I)V", kLocalsStatic, 1, 2, [=](RUD::CodeVisitor& w, RUD::Code& code) {
          RUD::ExceptionHandler* first = code.exceptionTable.add(firstType);
          RUD::ExceptionHandler* second = code.exceptionTable.add(secondType);
          // The second entry takes over the first one's three labels, so placing those once serves
          // both entries, and they guard the same code with the same handler.
          second->start = first->start;
          second->end = first->end;
          second->handler = first->handler;
          RUD::LabelId done = w.newLabel();
          RUD::Frame none = RUD::Frame::Invalid;
          w.label(first->start, none);
          w.invoke(LocalsOp::invokestatic, w.methodRef("test/T", "a", "()V"));
          w.label(first->end, none);
          w.jump(done);
          // A version 52 class needs a frame at each jump target and handler. The base frame holds
          // the int argument; the caught object is alone on the stack, typed Throwable so that it
          // fits both catch types.
          RUD::Frame handler = w.baseFrame();
          RUD::VerificationType thrown(RUD::VerificationType::ObjectTag);
          thrown.className = "java/lang/Throwable";
          handler.stack.push_back(thrown);
          w.label(first->handler, handler);
          w.storeLocal(RUD::Java::ConstObjectType::TYPE, 1);
          // The frame at done leaves out slot 1: the handler stores the exception there, but the
          // path through the goto does not, and a frame may list only what holds on both paths.
          RUD::Frame after = w.baseFrame();
          w.label(done, after);
          w.methodReturn(RUD::Java::Void::TYPE);
        }}});
}

std::string entryOf(const Bytes& bytes, const std::string& method) {
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  RUD::Code& code = visitor_test::findMethod(*c, method)->code.innerCast();
  std::string out;
  for (auto it = code.localVariables.begin(); it != code.localVariables.end(); ++it) {
    out += std::string((*it)->name) + "@" + std::to_string((*it)->index) + " ";
  }
  return out;
}

}  // namespace

TEST_F(LocalsVisitors, StaticMethodWithoutArgumentsRegistersAndMovesEveryLocal) {
  // There are no arguments, so the two new locals take slots 0 and 1 and x moves from 0 to 2.
  // Before ireturn, iload 0 hands the saved int to the exit call while the return value stays
  // below it on the stack.
  EXPECT_EQ(rozListing(localsClass(), "local", 9, 1, 0),
            (Lines{"const 0L", "invokestatic " + kLtf + ".uctx (J)V", "const 9",
                   "invokestatic " + kLtf + ".nSPAR (I)I", "istore 0", "invokestatic " + kLtf + ".gIS ()[I",
                   "astore 1", "bipush 7", "istore 2", "iload 2", "iload 0",
                   "invokestatic " + kLtf + ".pctx (I)V", "ireturn"}));
}

TEST_F(LocalsVisitors, ContextTypeChoosesTheEntryAndReturnCallsAndTheHashIsPushedExactly) {
  struct Case {
    int type;
    long long hash;
    const char* hashLine;
    const char* entry;
    const char* exit;
  };
  // Hashes of both signs and one beyond 32 bits (2 to the 40th is 1099511627776) show that the
  // full long is pushed. Type 1 is covered by the test above.
  for (const Case& c :
       {Case{0, 1, "const 1L", "upctx", "ppctx"}, Case{2, -5, "const -5L", "upwctx", "ppwctx"},
        Case{3, 1LL << 40, "const 1099511627776L", "uwctx", "pwctx"},
        Case{4, 2, "const 2L", "udctx", "pdctx"}, Case{5, 3, "const 3L", "udwctx", "pdwctx"},
        Case{6, -1, "const -1L", "unonctx", "pnonctx"}}) {
    Lines l = rozListing(localsClass(), "local", 3, c.type, c.hash);
    ASSERT_GE(l.size(), 13u);
    EXPECT_EQ(l[0], c.hashLine);
    EXPECT_EQ(l[1], "invokestatic " + kLtf + "." + c.entry + " (J)V");
    EXPECT_EQ(l[2], "const 3");
    EXPECT_EQ(l[l.size() - 2], "invokestatic " + kLtf + "." + c.exit + " (I)V");
  }
}

TEST_F(LocalsVisitors, WithoutStackReallocationTheFrameIsPushedByNSPA) {
  config()->setDisableStackReallocation(true);
  Lines l = rozListing(localsClass(), "local", 70000, 1, 0);
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[2], "const 70000");
  EXPECT_EQ(l[3], "invokestatic " + kLtf + ".nSPA (I)I");
}

TEST_F(LocalsVisitors, LongArgumentCountsTwoSlotsAndLaterLocalsMoveByTheReservation) {
  Bytes bytes = localsClass();
  Lines roz = rozListing(bytes, "wide", 1, 1, 0);
  ASSERT_GE(roz.size(), 11u);
  // The first four lines are the entry calls seen before. Arguments fill slots 0 to 2, so the new
  // locals are 3 and 4: b stays at 2 as an argument, while c moves from 3 to 5, in the increment
  // too. The shadow visitor adds one local, so there c becomes 4.
  EXPECT_EQ(Lines(roz.begin() + 4, roz.end()),
            (Lines{"istore 3", "invokestatic " + kLtf + ".gIS ()[I", "astore 4", "iload 2", "istore 5",
                   "iinc 5 1", "iload 3", "invokestatic " + kLtf + ".pctx (I)V", "return"}));
  EXPECT_EQ(shadowListing(bytes, "wide", false), (Lines{"invokestatic " + kLtf + ".gCF ()I", "istore 3",
                                                        "iload 2", "istore 4", "iinc 4 1", "return"}));

  Bytes out = visitor_test::rewrite(
      bytes, "wide",
      [](RUD::Code& code) {
        std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
        chain.emplace_back(new RozLocalsVisitor(code, 1, 1, 0, "test/T.wide(JI)V"));
        return chain;
      },
      withRoomForNewLocals);
  EXPECT_EQ(entryOf(out, "wide"), "b@2 c@5 ");
}

TEST_F(LocalsVisitors, CatchSiteReportsOnceAndTheLaterTableEntryDecides) {
  // An empty type is the catch-all. The two cases hold the same pair in opposite order, and the
  // hook name follows the second entry: CHhCL when that is the catch-all, CHhFL when it names a
  // type.
  struct Case {
    std::string first;
    std::string second;
    std::string hook;
  };
  for (const Case& c :
       {Case{"java/lang/RuntimeException", "", "CHhCL"}, Case{"", "java/lang/RuntimeException", "CHhFL"}}) {
    // The offsets follow from the instruction sizes: the prologue takes 13 bytes, recording site 0
    // four more, the call and the goto three each, so the handler starts at 13 + 4 + 6 = 23. Its
    // dup, iload, call and astore take 6 bytes, which puts the end label at 29.
    Lines roz = rozListing(handlerClass(c.first, c.second), "guarded", 4, 1, 0);
    const std::string hook = "invokestatic " + kHooks + "." + c.hook + " (Ljava/lang/Throwable;I)V";
    // The handler's frame holds the new locals after the argument.
    Lines expected = {"const 0L",
                      "invokestatic " + kLtf + ".uctx (J)V",
                      "const 4",
                      "invokestatic " + kLtf + ".nSPAR (I)I",
                      "istore 1",
                      "invokestatic " + kLtf + ".gIS ()[I",
                      "astore 2",
                      "aload 2",
                      "iload 1",
                      "const 0",
                      "iastore",
                      "invokestatic test/T.a ()V",
                      "goto L29",
                      "L23 [I,I,O([I)] [O(java/lang/Throwable)]",
                      "dup",
                      "iload 1",
                      hook,
                      "astore 3",
                      "L29 [I,I,O([I)] []",
                      "iload 1",
                      "invokestatic " + kLtf + ".pctx (I)V",
                      "return"};
    EXPECT_EQ(roz, expected) << c.hook;
    Lines shadow = shadowListing(handlerClass(c.first, c.second), "guarded", false);
    EXPECT_EQ(std::count(shadow.begin(), shadow.end(), hook), 1) << c.hook;
  }
}

TEST_F(LocalsVisitors, ShadowFrameUnderTheThreadRouteAsksOnlyOnceTheGuardIsUp) {
  const std::string hook = "invokestatic java/lang/Thread.CHhCL (Ljava/lang/Throwable;I)V";
  // While ie$ is false, the call to gCF is skipped and -1 stands in for its result. Both paths
  // meet at L13 with one int on the stack, which istore 1 saves. The frames at L12 and L13 list
  // just the argument, because slot 1 is not written yet; from the handler on it counts as a
  // second int.
  EXPECT_EQ(shadowListing(handlerClass("java/lang/RuntimeException", ""), "guarded", true),
            (Lines{"getstatic java/lang/Thread.ie$ Z", "ifeq L12", "invokestatic " + kLtf + ".gCF ()I",
                   "goto L13", "L12 [I] []", "const -1", "L13 [I] [I]", "istore 1",
                   "invokestatic test/T.a ()V", "goto L26", "L20 [I,I] [O(java/lang/Throwable)]", "dup",
                   "iload 1", hook, "astore 2", "L26 [I,I] []", "return"}));
}

// 300 calls of Object.hashCode (each popped), a call of LTF in between.
TEST_F(LocalsVisitors, CallSitesAreNumberedInCodeOrderWithTheShortestConstant) {
  Bytes bytes = visitor_test::buildClass(
      52, "test/T", "java/lang/Object",
      {{"many", "()V", kLocalsStatic, 1, 0, [](RUD::CodeVisitor& w, RUD::Code&) {
          for (int i = 0; i < 300; ++i) {
            if (i == 3) w.invoke(LocalsOp::invokestatic, w.methodRef(kLtf, "gCF", "()I"));
            if (i == 3) w.stackManipulation(LocalsOp::pop);
            w.invoke(LocalsOp::invokestatic, w.methodRef("java/lang/System", "nanoTime", "()J"));
            w.stackManipulation(LocalsOp::pop2);
          }
          w.methodReturn(RUD::Java::Void::TYPE);
        }}});
  Lines l = rozListing(bytes, "many", 2, 1, 0);
  std::vector<std::string> pushed;
  // A site number is the constant pushed after the array (slot 1) and the index (slot 0); with no
  // arguments, the new locals take those two slots. The method body loads no locals of its own, so
  // nothing else matches the pair.
  for (size_t i = 0; i + 2 < l.size(); ++i) {
    if (l[i] == "aload 1" && l[i + 1] == "iload 0") pushed.push_back(l[i + 2]);
  }
  ASSERT_EQ(pushed.size(), 300u);
  // The forms change at the limits of the instructions: iconst up to 5, bipush up to 127, sipush
  // above that.
  EXPECT_EQ(pushed[0], "const 0");
  EXPECT_EQ(pushed[5], "const 5");
  EXPECT_EQ(pushed[6], "bipush 6");
  EXPECT_EQ(pushed[127], "bipush 127");
  EXPECT_EQ(pushed[128], "sipush 128");
  EXPECT_EQ(pushed[200], "sipush 200");
  EXPECT_EQ(pushed[299], "sipush 299");
  // The agent's own call gets no number: the site after it is number 3.
  auto gcf = std::find(l.begin(), l.end(), "invokestatic " + kLtf + ".gCF ()I");
  ASSERT_NE(gcf, l.end());
  EXPECT_EQ(Lines(gcf - 6, gcf + 5),
            (Lines{"aload 1", "iload 0", "const 2", "iastore", "invokestatic java/lang/System.nanoTime ()J",
                   "pop2", "invokestatic " + kLtf + ".gCF ()I", "pop", "aload 1", "iload 0", "const 3"}));
}

TEST_F(LocalsVisitors, WithoutAFrameSlotClassTheDispatchCallIsLeftOutAndLogged) {
  // The fixture switches dispatch off; with it on, the visitor needs the class for the frame id,
  // which cannot be had for -1.
  config()->setDisableRuntimeInst(false);
  GeneratedLogLines log;
  // No frame-slot class exists for a negative frame id.
  Lines l = rozListing(localsClass(), "local", -1, 1, 0);
  ASSERT_GE(l.size(), 7u);
  EXPECT_EQ(l[2], "const -1");
  // The prologue is the usual seven lines, 0 to 6, so the method's own bipush at index 7 shows
  // that nothing was put in place of the dispatch call.
  EXPECT_EQ(l[7], "bipush 7");
  EXPECT_EQ(log.lines,
            (Lines{"error ERROR: Failed to generate instrumentation class for test/T.local (frameId = -1)"}));
}

TEST(AddLocals, AllocationStopsAtTheReservation) {
  Bytes bytes = localsClass();
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  RUD::Code& code = visitor_test::findMethod(*c, "wide")->code;
  struct Probe : AddLocalsVisitor {
    // Three slots are reserved. A long takes 0 and 1, a second long no longer fits into the one
    // slot left and gives 0xFFFF, the String then takes slot 2, and the int finds nothing free. A
    // refused request therefore uses up nothing, and the numbers count from the start of the
    // reservation, not of the frame.
    explicit Probe(RUD::Code& c) : AddLocalsVisitor(c, 3) {}
    void begin() override {
      AddLocalsVisitor::begin();
      got.push_back(allocateLocal(RUD::VerificationType::Long));
      got.push_back(allocateLocal(RUD::VerificationType::Long));
      got.push_back(allocateLocal(std::string("java/lang/String")));
      got.push_back(allocateLocal(RUD::VerificationType::Integer));
      // The arguments of wide fill three slots, so local 2 keeps its number and local 3 moves by
      // the reservation to 6.
      got.push_back(adjustLocal(2));
      got.push_back(adjustLocal(3));
    }
    std::vector<RUD::u2> got;
  } probe(code);
  ASSERT_TRUE(code.visit(probe, RUD::Code::Rewrite));
  EXPECT_EQ(probe.got, (std::vector<RUD::u2>{0, 0xFFFF, 2, 0xFFFF, 2, 6}));
}

namespace {

// static void loop(int a) { int b = a; L: (frame [I, I]) b++; goto L }
Bytes loopClass() {
  return visitor_test::buildClass(52, "test/T", "java/lang/Object",
                                  {{"loop", "(I)V", kLocalsStatic, 1, 2, [](RUD::CodeVisitor& w, RUD::Code&) {
                                      w.loadLocal(RUD::Java::Int::TYPE, 0);
                                      w.storeLocal(RUD::Java::Int::TYPE, 1);
                                      RUD::LabelId top = w.newLabel();
                                      RUD::Frame f = w.baseFrame();
                                      // b is set before the loop is entered and still holds an int
                                      // on the way back, so the frame may list it after the
                                      // argument. It is the entry whose place in the frame the
                                      // visitors have to shift.
                                      f.locals.push_back(RUD::VerificationType::Integer);
                                      w.label(top, f);
                                      w.increment(1, 1);
                                      w.jump(top);
                                    }}});
}

// Reserves three slots and hands out one.
class PartlyAllocated : public AddLocalsVisitor {
 public:
  explicit PartlyAllocated(RUD::Code& c) : AddLocalsVisitor(c, 3) {}
  void begin() override {
    AddLocalsVisitor::begin();
    loadConstant(RUD::Java::Int(0));
    // allocateLocal gives 0, counted within the reservation, and storeNewLocal adds the one
    // argument slot: the listing shows istore 1.
    storeNewLocal(RUD::Java::Int::TYPE, allocateLocal(RUD::VerificationType::Integer));
  }
};

}  // namespace

TEST_F(LocalsVisitors, FramesWithLocalsGetTheNewTypesBeforeThemAndTopForTheUnusedReservation) {
  Lines roz = rozListing(loopClass(), "loop", 5, 1, 0);
  EXPECT_NE(std::find(roz.begin(), roz.end(), "L15 [I,I,O([I),I] []"), roz.end())
      << ::testing::PrintToString(roz);
  Bytes out = visitor_test::rewrite(
      loopClass(), "loop",
      [](RUD::Code& code) {
        std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
        chain.emplace_back(new PartlyAllocated(code));
        return chain;
      },
      withRoomForNewLocals);
  // One argument and three reserved slots move b to 4. The two slots not handed out appear as T,
  // since without them b would be listed as slot 2. The offset 5 comes from istore 4, which takes
  // two bytes where the short forms for 0 to 3 take one.
  EXPECT_EQ(formListing(out, "loop"), (Lines{"const 0", "istore 1", "iload 0", "istore 4",
                                             "L5 [I,I,T,T,I] []", "iinc 4 1", "goto L5"}));
}
