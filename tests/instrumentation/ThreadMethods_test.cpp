// The forwarders that the transformer adds to java/lang/Thread.
#include <gtest/gtest.h>

#include "VisitorTestSupport.h"
#include "jvm/RozLiteInstrumentor.h"

namespace {

using visitor_test::Bytes;
using ThreadLines = std::vector<std::string>;

// A class with two methods of its own.
Bytes classWithTwoMethods(int version, const std::string& name) {
  // The body is a lone return, so `run` needs no operand stack and only the one local that holds
  // `this`: 0/1 in the method lines.
  auto empty = [](RUD::CodeVisitor& w, RUD::Code&) { w.methodReturn(RUD::Java::Void::TYPE); };
  return visitor_test::buildClass(version, name, "java/lang/Object",
                                  {{"<init>", "()V", RUD::MethodModifiers::Public, 1, 1,
                                    [](RUD::CodeVisitor& w, RUD::Code&) {
                                      w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
                                      w.invoke(RUD::Opcodes::invokespecial,
                                               w.methodRef("java/lang/Object", "<init>", "()V"));
                                      w.methodReturn(RUD::Java::Void::TYPE);
                                    }},
                                   {"run", "()V", RUD::MethodModifiers::Public, 0, 1, empty}});
}

// A failed write comes back as empty bytes, which the tests assert against before they look at any
// method.
Bytes withThreadMethods(const Bytes& bytes) {
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  Zor::RozLiteInstrumentor::addThreadMethods(*c);
  bool ok = false;
  Bytes out = writeClass(*c, &ok);
  return ok ? out : Bytes();
}

// "name descriptor flags stack/locals" of every method.
ThreadLines methodLines(const Bytes& bytes) {
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  ThreadLines out;
  for (unsigned i = 0; i < c->methods.size(); ++i) {
    RUD::Method& m = c->methods[i];
    RUD::Code& code = m.code.innerCast();
    char flags[8];
    // Modifiers print as four hex digits. Public 0001, static 0008 and synthetic 1000 add up to
    // the 1009 expected of a forwarder.
    std::snprintf(flags, sizeof(flags), "%04x", static_cast<unsigned>(m.modifiers.value));
    out.push_back(m.name + " " + m.descriptor + " " + flags + " " + std::to_string(code.max_stack.value) +
                  "/" + std::to_string(code.max_locals.value));
  }
  return out;
}

}  // namespace

TEST(ThreadMethods, ThreadGainsExactlySixForwardersAfterItsOwnMethods) {
  // Version 49 classes are verified without stack-map frames and the three later ones need them,
  // so the same methods and limits must come out in both worlds.
  for (int version : {49, 52, 61, 69}) {
    Bytes out = withThreadMethods(classWithTwoMethods(version, "java/lang/Thread"));
    ASSERT_FALSE(out.empty()) << version;
    // The comparison is ordered: the class's own methods come first with their limits untouched,
    // then the forwarders. A stack of 3 is what the counters need (thread, count and 1 at once);
    // the guarded calls declare it too, though they hold at most 2. Locals equal the parameter
    // slots, so a Throwable and an int give 2.
    EXPECT_EQ(methodLines(out),
              (ThreadLines{
                  "<init> ()V 0001 1/1", "run ()V 0001 0/1", "EHieNCC ()V 1009 3/0", "EHdeNCC ()V 1009 3/0",
                  "EHcH (Ljava/lang/Throwable;)V 1009 3/1", "EHh (Ljava/lang/Throwable;)V 1009 3/1",
                  "CHhCL (Ljava/lang/Throwable;I)V 1009 3/2", "CHhFL (Ljava/lang/Throwable;I)V 1009 3/2"}))
        << version;
  }
}

TEST(ThreadMethods, TheForwardersCodeIsTheCounterOrAGuardedCall) {
  Bytes out = withThreadMethods(classWithTwoMethods(61, "java/lang/Thread"));
  ASSERT_FALSE(out.empty());
  // getfield consumes one thread reference, and the dup keeps the other for putfield. A count of 2
  // on the current thread becomes 3 with iadd and 1 with isub.
  auto nesting = [](const char* arithmetic) {
    return ThreadLines{"invokestatic java/lang/Thread.currentThread ()Ljava/lang/Thread;",
                       "dup",
                       "getfield java/lang/Thread.eNCC$ I",
                       "const 1",
                       arithmetic,
                       "putfield java/lang/Thread.eNCC$ I",
                       "return"};
  };
  // L10 is a byte offset: getstatic 3, ifeq 3, aload_0 1 and invokestatic 3 put the return at 10.
  // A false `ie$` jumps there without reaching the hook. The frame line shows the stack-map frame
  // that version 61 needs at a branch target.
  auto whenReady = [](const char* hook) {
    return ThreadLines{
        "getstatic java/lang/Thread.ie$ Z",
        "ifeq L10",
        "aload 0",
        std::string("invokestatic com/dunmere/lorvik/agent/a/zor/EH.") + hook + " (Ljava/lang/Throwable;)V",
        "L10 frame",
        "return"};
  };
  // The position -1 (passed while the agent is not ready) skips the hook.
  auto withPosition = [](const char* hook) {
    // The return is at 10 again: 1 + 1 + 3 for the test, 1 + 1 + 3 for the call. Only the position
    // decides here, so 0 still reaches the hook.
    return ThreadLines{
        "iload 1",
        "const -1",
        "if_icmpeq L10",
        "aload 0",
        "iload 1",
        std::string("invokestatic com/dunmere/lorvik/agent/a/zor/CH.") + hook + " (Ljava/lang/Throwable;I)V",
        "L10 frame",
        "return"};
  };
  EXPECT_EQ(visitor_test::listing(out, "EHieNCC"), nesting("iadd"));
  EXPECT_EQ(visitor_test::listing(out, "EHdeNCC"), nesting("isub"));
  EXPECT_EQ(visitor_test::listing(out, "EHcH"), whenReady("cH"));
  EXPECT_EQ(visitor_test::listing(out, "EHh"), whenReady("h"));
  EXPECT_EQ(visitor_test::listing(out, "CHhCL"), withPosition("hCL"));
  EXPECT_EQ(visitor_test::listing(out, "CHhFL"), withPosition("hFL"));
}

TEST(ThreadMethods, OnlyJavaLangThreadGetsThem) {
  // Three names begin with java/lang/Thread and the last is the simple name without its package,
  // so a prefix match or a match on the simple name alone would fail.
  for (const char* name : {"java/lang/ThreadLocal", "java/lang/Threads", "java/lang/ThreadGroup", "Thread"}) {
    Bytes original = classWithTwoMethods(61, name);
    Bytes out = withThreadMethods(original);
    ASSERT_FALSE(out.empty()) << name;
    // The two are the class's own `<init>` and `run`; a single added forwarder would make it
    // three.
    EXPECT_EQ(methodLines(out).size(), 2u) << name;
  }
}
