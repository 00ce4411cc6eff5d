// The SDU class's supplied body: only gSD(Throwable) is replaced, by a read
// of the exception's backtrace, and its debug tables are emptied.
#include <gtest/gtest.h>

#include "VisitorTestSupport.h"
#include "instrumentation/SDUTransformer.h"

namespace {

using visitor_test::Bytes;
using Lines = std::vector<std::string>;

// Both overloads take one reference and return Object, so the same shape of body fits either and
// only the descriptor tells them apart.
const char kThrowable[] = "(Ljava/lang/Throwable;)Ljava/lang/Object;";
const char kObject[] = "(Ljava/lang/Object;)Ljava/lang/Object;";

// static Object gSD(...) { Object o = a; return null; } with a line number
// and a local variable entry.
visitor_test::MethodShape gSD(const char* descriptor) {
  // The 1 and 2 are the stack and locals limits: one value is on the stack at a time, and slot 0
  // holds the argument while slot 1 holds o. limits() reads them back as "1/2".
  return {"gSD",
          descriptor,
          RUD::MethodModifiers::Public | RUD::MethodModifiers::Static,
          1,
          2,
          [](RUD::CodeVisitor& w, RUD::Code& code) {
            RUD::LocalVariable* o = code.localVariables.preAddition().push(
                new RUD::LocalVariable(&code.buffer, 1, "o", "Ljava/lang/Object;"));
            RUD::LineNumber* line = code.lineNumbers.preAddition().push(new RUD::LineNumber(&code.buffer, 7));
            RUD::Frame none = RUD::Frame::Invalid;
            // Both start labels go before the first instruction, so the line entry and o's range
            // begin at the start of the code. Each label() call gets its own copy of the invalid
            // frame.
            for (RUD::LabelId l : {line->start, o->start}) {
              RUD::Frame f = none;
              w.label(l, f);
            }
            w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
            w.storeLocal(RUD::Java::ConstObjectType::TYPE, 1);
            w.loadConstant(RUD::Java::null);
            w.methodReturn(RUD::Java::ConstObjectType::TYPE);
            RUD::Frame f = none;
            // Placed after the return, so o's range runs to the end of the code.
            w.label(o->end, f);
          }};
}

Bytes sdu(bool throwableFirst) {
  std::vector<visitor_test::MethodShape> methods = {gSD(kThrowable), gSD(kObject)};
  // The order matters because listing() and limits() look at the first method only.
  if (!throwableFirst) std::swap(methods[0], methods[1]);
  return visitor_test::buildClass(52, "com/dunmere/lorvik/agent/a/zor/SDU", "java/lang/Object", methods);
}

// An empty result stands for a refusal, so tests check for it before they list the output.
Bytes rewritten(const Bytes& in) {
  std::string out;
  if (!Zor::SDUTransformer::rewrite(in.data(), in.size(), out)) return {};
  return Bytes(out.begin(), out.end());
}

const Lines kOwnBody = {"aload 0", "astore 1", "aconst_null", "areturn"};
const Lines kSupplied = {"aload 0", "getfield java/lang/Throwable.backtrace Ljava/lang/Object;", "areturn"};

// The first method's "stack/locals lines locals-entries".
std::string limits(const Bytes& bytes) {
  // The reference taken below points into the class that c owns, so c has to live until the string
  // is built.
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  RUD::Code& code = c->methods[0].code.innerCast();
  return std::to_string(code.max_stack.value) + "/" + std::to_string(code.max_locals.value) + " " +
         std::to_string(code.lineNumbers.size()) + " " + std::to_string(code.localVariables.size());
}

}  // namespace

TEST(SDUTransformer, OnlyTheThrowableOverloadGetsTheSuppliedBody) {
  // listing() shows the first method named gSD: each order shows one overload.
  Bytes throwableFirst = sdu(true);
  ASSERT_EQ(visitor_test::listing(throwableFirst, "gSD"), kOwnBody);
  EXPECT_EQ(limits(throwableFirst), "1/2 1 1");
  Bytes out = rewritten(throwableFirst);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(visitor_test::listing(out, "gSD"), kSupplied);
  // The getfield replaces the loaded reference on the stack, so one stack value and one local are
  // enough; both debug tables are empty.
  EXPECT_EQ(limits(out), "1/1 0 0");

  // With the Object overload in front, its code, limits and debug entries must all survive, which
  // shows that the name alone does not select a method.
  Bytes objectFirst = rewritten(sdu(false));
  ASSERT_FALSE(objectFirst.empty());
  EXPECT_EQ(visitor_test::listing(objectFirst, "gSD"), kOwnBody);
  EXPECT_EQ(limits(objectFirst), "1/2 1 1");
}

TEST(SDUTransformer, AClassWithoutTheMethodIsWrittenBackUnchangedInBehaviour) {
  Bytes in =
      visitor_test::buildClass(52, "com/dunmere/lorvik/agent/a/zor/SDU", "java/lang/Object", {gSD(kObject)});
  // Finding no overload to replace is still a success: rewrite() returns true and produces a
  // class.
  Bytes out = rewritten(in);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(visitor_test::listing(out, "gSD"), kOwnBody);
}

TEST(SDUTransformer, UnreadableBytesAreRefused) {
  Bytes in = sdu(true);
  // Half the bytes keep a valid beginning but end too early, unlike the null, zero-length input
  // below.
  in.resize(in.size() / 2);
  std::string out;
  EXPECT_FALSE(Zor::SDUTransformer::rewrite(in.data(), in.size(), out));
  EXPECT_FALSE(Zor::SDUTransformer::rewrite(nullptr, 0, out));
}
