// The throw-site, exception-construction and thread visitors on methods
// built in memory: the rewritten code, listed after a write and a read.
#include <gtest/gtest.h>

#include "VisitorTestSupport.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/ExceptionVisitor.h"
#include "instrumentation/visitors/LiteModeStackAllocVisitor.h"
#include "instrumentation/visitors/ThreadUncaughtVisitor.h"

namespace {

using visitor_test::Bytes;
using visitor_test::MethodShape;
using Lines = std::vector<std::string>;
namespace Op = RUD::Opcodes;

// Stands for a reference in loads and returns, which the listing shows as aload and areturn.
const RUD::Java::Type kRef = RUD::Java::ConstObjectType::TYPE;
const RUD::u2 kStatic = RUD::MethodModifiers::Public | RUD::MethodModifiers::Static;
const RUD::u2 kInstance = RUD::MethodModifiers::Public;
// Owner of the reporting calls on the direct route. On the thread route the same method names and
// descriptors are called on java/lang/Thread instead.
const std::string kN = "com/dunmere/lorvik/agent/a/zor/N";
const std::string kProtected = "test/ProtectedEx";

// new <type>(); the constructor with the given descriptor, its arguments
// pushed by `arguments`.
void construct(
    RUD::CodeVisitor& w, const std::string& type, const std::string& descriptor,
    const std::function<void()>& arguments = [] {}) {
  // `new` leaves one reference and `dup` a second: the constructor consumes the upper one with its
  // arguments, and the lower one stays on the stack as the finished object for the caller to
  // throw, pop or return.
  w.newObject(w.classRef(type), false);
  w.stackManipulation(Op::dup);
  arguments();
  w.invoke(Op::invokespecial, w.methodRef(type, "<init>", descriptor));
}

template <typename Visitor, typename... Args>
visitor_test::ChainFactory chainOf(Args... args) {
  // The arguments are captured by value because the factory runs after chainOf has returned. Each
  // run makes a new visitor, so nothing a visitor remembers passes from one rewrite to the next.
  return [=](RUD::Code&) {
    std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
    chain.emplace_back(new Visitor(args...));
    return chain;
  };
}

Lines rewrittenListing(const Bytes& bytes, const std::string& method,
                       const visitor_test::ChainFactory& chain) {
  Bytes out = visitor_test::rewrite(bytes, method, chain);
  // A failed rewrite becomes a line that matches no expected listing, so the comparison fails and
  // its message says why.
  if (out.empty()) return {"<rewrite failed>"};
  return visitor_test::listing(out, method);
}

class ThrowSiteVisitors : public ::testing::Test {
 protected:
  // Registration is a static call and is not tied to one visitor, so it is done once, before the
  // first test of the suite. The visitors that the tests make later rely on it.
  static void SetUpTestSuite() { AthrowVisitor::addProtectedException(kProtected); }
};

// Two throw sites, each a different exception: if (flag) throw new A(); throw new B("m");
Bytes twoThrows() {
  // Version 49 lets the branch target go without a stack-map frame. The declared stack of 4 leaves
  // room: the second construction holds three values at most, the object twice and its message.
  return visitor_test::buildClass(49, "test/Thrower", "java/lang/Object",
                                  {{"twice", "(Z)V", kStatic, 4, 1, [](RUD::CodeVisitor& w, RUD::Code&) {
                                      RUD::LabelId second = w.newLabel();
                                      w.loadLocal(RUD::Java::Int::TYPE, 0);
                                      w.conditionalJump(Op::ifeq, second);
                                      construct(w, "java/lang/IllegalStateException", "()V");
                                      w.throwException();
                                      // label() takes the frame by non-const reference, so even an
                                      // invalid one has to be a named variable. Being invalid, it
                                      // also leaves no label line in the listing.
                                      RUD::Frame none = RUD::Frame::Invalid;
                                      w.label(second, none);
                                      construct(w, "java/lang/RuntimeException", "(Ljava/lang/String;)V",
                                                [&] { w.loadConstant(std::string("m")); });
                                      w.throwException();
                                    }}});
}

}  // namespace

TEST_F(ThrowSiteVisitors, EveryThrowIsReportedWithADupBeforeIt) {
  struct Case {
    bool threadRoute;
    std::string owner;
  };
  for (const Case& c : {Case{false, kN}, Case{true, "java/lang/Thread"}}) {
    // The report takes a Throwable and returns nothing: it consumes the duplicate, and athrow
    // still finds the original on the stack.
    const std::string report = "invokestatic " + c.owner + ".EHh (Ljava/lang/Throwable;)V";
    // The jump target proves that offsets are recomputed. The second `new` stood at 12 (1 + 3 + 3
    // + 1 + 3 + 1); the dup and the report call add 4 bytes before it, hence L16.
    Lines expected = {"iload 0",
                      "ifeq L16",
                      "new java/lang/IllegalStateException",
                      "dup",
                      "invokespecial java/lang/IllegalStateException.<init> ()V",
                      "dup",
                      report,
                      "athrow",
                      "new java/lang/RuntimeException",
                      "dup",
                      "ldc \"m\"",
                      "invokespecial java/lang/RuntimeException.<init> (Ljava/lang/String;)V",
                      "dup",
                      report,
                      "athrow"};
    EXPECT_EQ(rewrittenListing(twoThrows(), "twice", chainOf<AthrowVisitor>(c.threadRoute)), expected)
        << "route " << c.threadRoute;
  }
}

TEST_F(ThrowSiteVisitors, ProtectedConstructionsAreBracketedAfterTheirArguments) {
  Bytes bytes = visitor_test::buildClass(
      49, "test/Builder", kProtected,
      {{"make", "()Ljava/lang/Object;", kStatic, 4, 0,
        [](RUD::CodeVisitor& w, RUD::Code&) {
          // The argument makes the order visible: the count must go up after `ldc` and right
          // before the constructor call, so evaluating the arguments stays outside the bracket.
          construct(w, kProtected, "(Ljava/lang/String;)V", [&] { w.loadConstant(std::string("arg")); });
          // Drops the protected object, so that the unprotected one made next is what the method
          // returns.
          w.stackManipulation(Op::pop);
          // Names that only begin like a protected class are not protected.
          construct(w, kProtected + "Extra", "()V");
          w.methodReturn(kRef);
        }},
       // A subclass constructor: the super-constructor call is bracketed too.
       {"<init>", "()V", kInstance, 1, 1, [](RUD::CodeVisitor& w, RUD::Code&) {
          // This constructor has no `new` at all, so the bracket has to hang on the invokespecial
          // of the protected class's `<init>`, not on the allocation.
          w.loadLocal(kRef, 0);
          w.invoke(Op::invokespecial, w.methodRef(kProtected, "<init>", "()V"));
          w.methodReturn(RUD::Java::Void::TYPE);
        }}});
  for (bool route : {false, true}) {
    const std::string owner = route ? "java/lang/Thread" : kN;
    // The counter calls take and return nothing, so they can sit between the pushed arguments and
    // the constructor without disturbing the stack. The second construction has none around it.
    Lines made = {"new " + kProtected,
                  "dup",
                  "ldc \"arg\"",
                  "invokestatic " + owner + ".EHieNCC ()V",
                  "invokespecial " + kProtected + ".<init> (Ljava/lang/String;)V",
                  "invokestatic " + owner + ".EHdeNCC ()V",
                  "pop",
                  "new " + kProtected + "Extra",
                  "dup",
                  "invokespecial " + kProtected + "Extra.<init> ()V",
                  "areturn"};
    EXPECT_EQ(rewrittenListing(bytes, "make", chainOf<AthrowVisitor>(route)), made);
    // `this` is already loaded when the count goes up, and the count goes down before the return.
    Lines super = {"aload 0", "invokestatic " + owner + ".EHieNCC ()V",
                   "invokespecial " + kProtected + ".<init> ()V", "invokestatic " + owner + ".EHdeNCC ()V",
                   "return"};
    EXPECT_EQ(rewrittenListing(bytes, "<init>", chainOf<AthrowVisitor>(route)), super);
  }
  EXPECT_TRUE(AthrowVisitor::isProtected(kProtected));
  EXPECT_FALSE(AthrowVisitor::isProtected(kProtected + "Extra"));
  // A package name that is a prefix of a protected class must not match either.
  EXPECT_FALSE(AthrowVisitor::isProtected("test"));
  // Names are asked as views into the pool's texts: only the view counts,
  // never what follows it in memory.
  const std::string longer = kProtected + "Extra";
  // The view ends where "Extra" begins in memory, with no terminating zero, so a lookup that read
  // on as a C string would miss the match.
  EXPECT_TRUE(AthrowVisitor::isProtected(std::string_view(longer).substr(0, kProtected.size())));
  // The opposite case: the view is one character short, and the missing character follows it in
  // memory. Reading past the end would wrongly find the protected name.
  EXPECT_FALSE(AthrowVisitor::isProtected(std::string_view(kProtected).substr(0, kProtected.size() - 1)));
}

namespace {

// A Throwable subclass constructor with two returns:
// super(); if (early) return; return;
Bytes twoReturnsConstructor() {
  // Local 0 is `this` and local 1 the flag, hence two locals. Two separate returns show whether a
  // visitor stamps only the first or the last of them.
  return visitor_test::buildClass(49, "test/TwoReturns", "java/lang/RuntimeException",
                                  {{"<init>", "(Z)V", kInstance, 1, 2, [](RUD::CodeVisitor& w, RUD::Code&) {
                                      RUD::LabelId late = w.newLabel();
                                      w.loadLocal(kRef, 0);
                                      w.invoke(Op::invokespecial,
                                               w.methodRef("java/lang/RuntimeException", "<init>", "()V"));
                                      w.loadLocal(RUD::Java::Int::TYPE, 1);
                                      // A zero flag jumps to the second return, so the branch has
                                      // to cross whatever is inserted before the first.
                                      w.conditionalJump(Op::ifeq, late);
                                      w.methodReturn(RUD::Java::Void::TYPE);
                                      RUD::Frame none = RUD::Frame::Invalid;
                                      w.label(late, none);
                                      w.methodReturn(RUD::Java::Void::TYPE);
                                    }}});
}

// The listing of one stamped return.
Lines stampedReturn(long long hash, bool setFlag, const std::string& reportOwner) {
  // The order is part of the expectation: hash, then flag, then report, so the reporting call sees
  // a Throwable whose fields are already set. The L suffix is how the listing marks a long
  // constant.
  Lines lines = {"aload 0", "const " + std::to_string(hash) + "L", "putfield java/lang/Throwable.exh$ J"};
  if (setFlag) lines.insert(lines.end(), {"aload 0", "const 1", "putfield java/lang/Throwable.iE$ Z"});
  // An empty owner means that no report is expected.
  if (!reportOwner.empty()) {
    lines.insert(lines.end(), {"aload 0", "invokestatic " + reportOwner + ".EHcH (Ljava/lang/Throwable;)V"});
  }
  lines.push_back("return");
  return lines;
}

}  // namespace

TEST_F(ThrowSiteVisitors, ExceptionConstructorsAreStampedBeforeEveryReturn) {
  struct Case {
    long long hash;
    bool setFlag;
    bool report;
    bool route;
    unsigned char constantOpcode;  // how the writer loads the hash
  };
  // Only 0 and 1 have a one-byte long constant instruction; other values come from the constant
  // pool through ldc2_w, even one as small as 42. The large negative hash is -7 * 2^60, whose
  // lower 32 bits are zero, so cutting it to an int anywhere would turn it into 0.
  const Case cases[] = {
      {0, false, false, false, Op::lconst_0},
      {1, false, true, false, Op::lconst_1},
      {-8070450532247928832LL, true, true, true, Op::ldc2_w},
      {42, false, true, true, Op::ldc2_w},
  };
  for (const Case& c : cases) {
    Bytes out = visitor_test::rewrite(twoReturnsConstructor(), "<init>", [&](RUD::Code&) {
      std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
      chain.emplace_back(new ExceptionVisitor(c.hash, c.setFlag, c.report, c.route));
      return chain;
    });
    ASSERT_FALSE(out.empty());
    const std::string owner = !c.report ? "" : c.route ? "java/lang/Thread" : kN;
    Lines stamp = stampedReturn(c.hash, c.setFlag, owner);
    Lines expected = {"aload 0", "invokespecial java/lang/RuntimeException.<init> ()V", "iload 1"};
    // The branch skips the first stamped return.
    const int stampBytes =
        (c.constantOpcode == Op::ldc2_w ? 7 : 5) + (c.setFlag ? 5 : 0) + (c.report ? 4 : 0);
    // The target is the second stamp: 5 bytes up to the branch (aload_0, invokespecial, iload_1),
    // 3 for ifeq, the first stamp and its 1-byte return. Hash 0 alone gives 5 + 3 + 5 + 1 = 14;
    // the case with ldc2_w, flag and report gives 5 + 3 + 16 + 1 = 25.
    expected.push_back("ifeq L" + std::to_string(5 + 3 + stampBytes + 1));
    // The same stamp is expected twice, once for each return.
    expected.insert(expected.end(), stamp.begin(), stamp.end());
    expected.insert(expected.end(), stamp.begin(), stamp.end());
    EXPECT_EQ(visitor_test::listing(out, "<init>"), expected) << "hash " << c.hash;

    // The listing prints a long by its value, whichever instruction loads it, so the choice of
    // opcode can only be checked in the raw bytes.
    std::unique_ptr<RUD::Class> read = readClass(out);
    const RUD::ClassBytesStream& stream =
        visitor_test::findMethod(*read, "<init>")->code.innerCast().buffer.code;
    Bytes code(stream.data(), stream.data() + stream.size());
    // Guards the two indexed reads below. The first stamp starts at offset 8, right after ifeq,
    // with its aload_0; the instruction that loads the hash is at 9.
    ASSERT_GT(code.size(), 9u);
    EXPECT_EQ(code[8], Op::aload_0);
    EXPECT_EQ(code[9], c.constantOpcode) << "hash " << c.hash;
  }
}

TEST_F(ThrowSiteVisitors, AnUncaughtExceptionIsReportedAtTheEntry) {
  Bytes bytes =
      visitor_test::buildClass(49, "java/lang/Thread", "java/lang/Object",
                               {{"dispatchUncaughtException", "(Ljava/lang/Throwable;)V",
                                 RUD::MethodModifiers::Private, 1, 2, [](RUD::CodeVisitor& w, RUD::Code&) {
                                   // In an instance method local 0 is `this`, so the Throwable
                                   // parameter is local 1. This load and the pop stand for the
                                   // method's own code.
                                   w.loadLocal(kRef, 1);
                                   w.stackManipulation(Op::pop);
                                   w.methodReturn(RUD::Java::Void::TYPE);
                                 }}});
  // The report loads the exception itself and leaves the stack empty, so the original instructions
  // follow unchanged. The owner is the direct one; this visitor takes no route argument.
  Lines expected = {"aload 1", "invokestatic " + kN + ".CHhTU (Ljava/lang/Throwable;)V", "aload 1", "pop",
                    "return"};
  EXPECT_EQ(rewrittenListing(bytes, "dispatchUncaughtException", chainOf<ThreadUncaughtVisitor>()), expected);
}

TEST_F(ThrowSiteVisitors, OnlyTheSuperConstructorCallOfAThreadAllocatesItsStack) {
  const std::string object = "java/lang/Object";
  // This call and the one in `newObject` name the same method, Object's `<init>` with no
  // arguments. Only the receiver differs, `this` here and a fresh object there, so a visitor that
  // matched on the name alone would allocate in the wrong places.
  auto superCall = [&](RUD::CodeVisitor& w) {
    w.loadLocal(kRef, 0);
    w.invoke(Op::invokespecial, w.methodRef(object, "<init>", "()V"));
  };
  auto newObject = [&](RUD::CodeVisitor& w) { construct(w, object, "()V"); };
  auto end = [](RUD::CodeVisitor& w) { w.methodReturn(RUD::Java::Void::TYPE); };
  Bytes bytes = visitor_test::buildClass(
      49, "java/lang/Thread", object,
      {// Thread(): super(); new Object();
       {"<init>", "()V", kInstance, 3, 1,
        [&](RUD::CodeVisitor& w, RUD::Code&) {
          superCall(w);
          // Comes after the super call, so a second allocation here would show that the visitor
          // takes any Object constructor for the super call.
          newObject(w);
          w.stackManipulation(Op::pop);
          end(w);
        }},
       // Thread(String): this();
       {"<init>", "(Ljava/lang/String;)V", kInstance, 1, 2,
        [&](RUD::CodeVisitor& w, RUD::Code&) {
          w.loadLocal(kRef, 0);
          // Delegates to another constructor of the same class. That one calls super and
          // allocates, so allocating here as well would replace the array it has stored.
          w.invoke(Op::invokespecial, w.methodRef("java/lang/Thread", "<init>", "()V"));
          end(w);
        }},
       // Thread(int): this(new Object()), the Object made before `this` is.
       {"<init>", "(I)V", kInstance, 3, 2, [&](RUD::CodeVisitor& w, RUD::Code&) {
          w.loadLocal(kRef, 0);
          // The hardest case: Object's constructor runs before the delegating call, while `this`
          // is still uninitialized and lies below the new object on the stack. Being the first
          // such call in the method does not make it the super call.
          newObject(w);
          w.invoke(Op::invokespecial, w.methodRef("java/lang/Thread", "<init>", "(Ljava/lang/Object;)V"));
          end(w);
        }}});
  const Lines allocation = {"aload 0", "const 1024", "newarray 10", "putfield java/lang/Thread.iS$ [I"};

  // The methods share a name: rewrite and list them by position.
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  // The shared helpers look a method up by name and would stop at the first `<init>`. The visitor
  // is made inside the loop, so what it learned in one constructor cannot affect the next.
  for (unsigned i = 0; i < c->methods.size(); ++i) {
    LiteModeStackAllocVisitor visitor;
    RUD::Code& code = c->methods[i].code;
    ASSERT_TRUE(code.visit(visitor, RUD::Code::Rewrite));
  }
  bool ok = false;
  std::unique_ptr<RUD::Class> out = readClass(writeClass(*c, &ok));
  ASSERT_TRUE(ok);
  std::vector<Lines> listings;
  for (unsigned i = 0; i < out->methods.size(); ++i) {
    RUD::Code& code = out->methods[i].code.innerCast();
    // The listing needs the code buffer of the method it visits, since it turns labels into
    // offsets through it.
    visitor_test::Listing list(code.buffer);
    ASSERT_TRUE(code.visit(list, RUD::Code::AnalysisOnly));
    listings.push_back(list.lines);
  }
  // Stops the test before the indexed reads if a constructor was lost in the write.
  ASSERT_EQ(listings.size(), 3u);
  // The allocation must follow the super call directly: before it, `this` is not yet initialized
  // and cannot be passed to putfield for this purpose by the inserted code.
  Lines root = {"aload 0", "invokespecial java/lang/Object.<init> ()V"};
  root.insert(root.end(), allocation.begin(), allocation.end());
  root.insert(root.end(),
              {"new java/lang/Object", "dup", "invokespecial java/lang/Object.<init> ()V", "pop", "return"});
  EXPECT_EQ(listings[0], root);
  // Both delegating constructors must come out exactly as they were built, with no allocation.
  EXPECT_EQ(listings[1], (Lines{"aload 0", "invokespecial java/lang/Thread.<init> ()V", "return"}));
  EXPECT_EQ(listings[2],
            (Lines{"aload 0", "new java/lang/Object", "dup", "invokespecial java/lang/Object.<init> ()V",
                   "invokespecial java/lang/Thread.<init> (Ljava/lang/Object;)V", "return"}));
}
