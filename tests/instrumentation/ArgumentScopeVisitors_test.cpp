// The argument-scope and class-loader visitors on methods built in memory.
#include <gtest/gtest.h>

#include "VisitorTestSupport.h"
#include "instrumentation/visitors/AdjustArgumentsVisitor.h"
#include "instrumentation/visitors/ClassLoaderVisitor.h"

namespace {

using visitor_test::Bytes;
using ScopeLines = std::vector<std::string>;
namespace ScopeOp = RUD::Opcodes;

// Stands for the prologues other visitors insert at the method entry.
class EntryCall : public RUD::CodeVisitor {
 public:
  // The base begin() runs first and the call is emitted after it, ahead of the method's own first
  // instruction. The call takes no arguments and returns nothing, so it fits any method entry and
  // adds exactly three bytes.
  void begin() override {
    RUD::CodeVisitor::begin();
    invoke(ScopeOp::invokestatic, methodRef("test/Probe", "enter", "()V"));
  }
};

// static void m(long a, int b) { int c = b; c; } with both debug tables:
// a (slot 0) and b (slot 2) over the whole code, c (slot 3) from offset 2.
Bytes argumentsAndALocal() {
  // The 2 and 4 are the stack and local limits: the long takes slots 0 and 1, b slot 2 and c slot
  // 3. The code is five one-byte instructions, so offsets can be counted by instruction.
  return visitor_test::buildClass(
      52, "test/Scopes", "java/lang/Object",
      {{"m", "(JI)V", RUD::MethodModifiers::Public | RUD::MethodModifiers::Static, 2, 4,
        [](RUD::CodeVisitor& w, RUD::Code& code) {
          RUD::Array<RUD::LocalVariable>& vars = code.localVariables.preAddition();
          RUD::LocalVariable* a = vars.push(new RUD::LocalVariable(&code.buffer, 0, "a", "J"));
          RUD::LocalVariable* b = vars.push(new RUD::LocalVariable(&code.buffer, 2, "b", "I"));
          RUD::LocalVariable* c = vars.push(new RUD::LocalVariable(&code.buffer, 3, "c", "I"));
          // The type table leaves out b, so the two tables differ in length and a mix-up between
          // them would show in the scopes.
          RUD::Array<RUD::LocalVariableType>& types = code.localVariableTypes.preAddition();
          RUD::LocalVariableType* ta = types.push(new RUD::LocalVariableType(&code.buffer, 0, "a", "J"));
          RUD::LocalVariableType* tc = types.push(new RUD::LocalVariableType(&code.buffer, 3, "c", "I"));
          RUD::Frame none = RUD::Frame::Invalid;
          // Each table entry brings its own start and end label, and a label has an offset once it
          // is placed in the code. Placed before the first instruction, these three mean offset 0.
          for (RUD::LabelId l : {a->start, b->start, ta->start}) {
            // label() takes the frame by reference and may change it, so each call gets a fresh
            // copy of the invalid one.
            RUD::Frame f = none;
            w.label(l, f);
          }
          w.loadLocal(RUD::Java::Int::TYPE, 2);
          w.storeLocal(RUD::Java::Int::TYPE, 3);
          // iload_2 and istore_3 take a byte each, so these labels land on offset 2, right after c
          // receives its first value.
          for (RUD::LabelId l : {c->start, tc->start}) {
            RUD::Frame f = none;
            w.label(l, f);
          }
          w.loadLocal(RUD::Java::Int::TYPE, 3);
          w.stackManipulation(ScopeOp::pop);
          w.methodReturn(RUD::Java::Void::TYPE);
          // Placed behind the return, at offset 5, which equals the code length. The end of a
          // scope is exclusive, so the last instruction is still covered.
          for (RUD::LabelId l : {a->end, b->end, c->end, ta->end, tc->end}) {
            RUD::Frame f = none;
            w.label(l, f);
          }
        }}});
}

// "slot:start-end" of each entry of both tables, in table order.
ScopeLines scopes(const Bytes& bytes) {
  // The code reference below points into this parsed class, so it must stay alive until the lines
  // are built. Labels are turned into byte offsets through the code's own buffer.
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  RUD::Code& code = visitor_test::findMethod(*c, "m")->code.innerCast();
  ScopeLines out;
  auto add = [&](const char* table, const RUD::LocalVariableBase& e) {
    out.push_back(std::string(table) + " " + std::to_string(e.index) + ":" +
                  std::to_string(code.buffer.toBc(e.start)) + "-" + std::to_string(code.buffer.toBc(e.end)));
  };
  for (auto it = code.localVariables.begin(); it != code.localVariables.end(); ++it) add("var", **it);
  for (auto it = code.localVariableTypes.begin(); it != code.localVariableTypes.end(); ++it)
    add("type", **it);
  return out;
}

// Both variants insert the same call and differ in the adjusting visitor alone, so a difference
// between their scopes comes from that visitor. It is added after EntryCall in the chain, the
// order the tests below rely on.
Bytes withEntryCall(const Bytes& bytes, const std::string& method, bool adjust) {
  return visitor_test::rewrite(bytes, method, [adjust](RUD::Code& code) {
    std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
    chain.emplace_back(new EntryCall());
    if (adjust) chain.emplace_back(new AdjustArgumentsVisitor(code));
    return chain;
  });
}

}  // namespace

TEST(ArgumentScopeVisitors, ArgumentsStayInScopeOverCodeInsertedAtTheEntry) {
  Bytes original = argumentsAndALocal();
  ASSERT_EQ(scopes(original),
            (ScopeLines{"var 0:0-5", "var 2:0-5", "var 3:2-5", "type 0:0-5", "type 3:2-5"}));

  // The 3-byte call at the entry moves everything, the arguments' starts too...
  Bytes moved = withEntryCall(original, "m", false);
  ASSERT_FALSE(moved.empty());
  // Each offset grows by 3: 0-5 becomes 3-8 and 2-5 becomes 5-8. The arguments would thus be out
  // of scope during the inserted call at offsets 0 to 2.
  EXPECT_EQ(scopes(moved), (ScopeLines{"var 0:3-8", "var 2:3-8", "var 3:5-8", "type 0:3-8", "type 3:5-8"}));

  // ...unless the arguments start at the label placed before it.
  Bytes adjusted = withEntryCall(original, "m", true);
  ASSERT_FALSE(adjusted.empty());
  // The starts of slots 0 and 2 return to 0 in both tables while their ends stay at 8. Slot 3 is a
  // local and not an argument, so it keeps its moved range 5-8.
  EXPECT_EQ(scopes(adjusted),
            (ScopeLines{"var 0:0-8", "var 2:0-8", "var 3:5-8", "type 0:0-8", "type 3:5-8"}));
  EXPECT_EQ(visitor_test::listing(adjusted, "m"), (ScopeLines{"invokestatic test/Probe.enter ()V", "iload 2",
                                                              "istore 3", "iload 3", "pop", "return"}));
}

TEST(ArgumentScopeVisitors, AMethodWithoutDebugTablesGetsOnlyTheLabel) {
  Bytes bytes = visitor_test::buildClass(52, "test/Plain", "java/lang/Object",
                                         {{"m", "(Ljava/lang/String;)V", RUD::MethodModifiers::Public, 1, 2,
                                           [](RUD::CodeVisitor& w, RUD::Code&) {
                                             w.loadLocal(RUD::Java::ConstObjectType::TYPE, 1);
                                             w.stackManipulation(ScopeOp::pop);
                                             w.methodReturn(RUD::Java::Void::TYPE);
                                           }}});
  Bytes out = withEntryCall(bytes, "m", true);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(visitor_test::listing(out, "m"),
            (ScopeLines{"invokestatic test/Probe.enter ()V", "aload 1", "pop", "return"}));
  std::unique_ptr<RUD::Class> c = readClass(out);
  RUD::Code& code = visitor_test::findMethod(*c, "m")->code.innerCast();
  // No debug table may be invented for a method that had none, and the extra label must not bring
  // a stack map with it.
  EXPECT_EQ(attributeNames(code.attributes), ScopeLines{});
}

namespace {

const std::string kLoadClass = "(Ljava/lang/String;Z)Ljava/lang/Class;";

// protected Class loadClass(String name, boolean resolve) { return super.loadClass(name, resolve); }
Bytes loaderClass(int version) {
  // The version is a parameter because it decides whether the rewritten method needs stack map
  // frames. The stack limit of 3 covers the three values of the super call, and also the three
  // arguments of the inserted Class.forName call.
  return visitor_test::buildClass(
      version, "test/Loader", "java/lang/ClassLoader",
      {{"loadClass", kLoadClass, RUD::MethodModifiers::Protected, 3, 3, [](RUD::CodeVisitor& w, RUD::Code&) {
          w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
          w.loadLocal(RUD::Java::ConstObjectType::TYPE, 1);
          w.loadLocal(RUD::Java::Int::TYPE, 2);
          w.invoke(ScopeOp::invokespecial, w.methodRef("java/lang/ClassLoader", "loadClass", kLoadClass));
          w.methodReturn(RUD::Java::ConstObjectType::TYPE);
        }}});
}

// The frames recorded at labels, as "offset: locals | stack" with class names.
class FrameLines : public RUD::CodeVisitor {
 public:
  explicit FrameLines(const RUD::CodeBuffer& b) : buffer(b) {}
  // Labels without a valid frame are skipped, so a line stands for a recorded frame and not for a
  // mere jump target. An empty stack leaves nothing after the bar, as in "16: test/Loader
  // java/lang/String int |".
  void label(RUD::LabelId l, RUD::Frame& f) override {
    if (!f.valid) return;
    std::string text = std::to_string(buffer.toBc(l)) + ":";
    for (const RUD::VerificationType& t : f.locals) text += " " + describe(t);
    text += " |";
    for (const RUD::VerificationType& t : f.stack) text += " " + describe(t);
    lines.push_back(text);
  }
  ScopeLines lines;

 private:
  static std::string describe(const RUD::VerificationType& t) {
    if (t.tag == RUD::VerificationType::ObjectTag) return t.className;
    // Types other than objects and ints are written with their tag number, so an unexpected one
    // shows up in the comparison instead of being dropped.
    return t.tag == RUD::VerificationType::IntegerTag ? "int" : "tag" + std::to_string(t.tag);
  }
  const RUD::CodeBuffer& buffer;
};

}  // namespace

TEST(ArgumentScopeVisitors, AgentClassesAreAnsweredFromTheBootPath) {
  struct Case {
    int version;
    bool framesNeeded;
    ScopeLines frames;
  };
  // Stack map frames came with class file version 50, so 49 expects none. The branch target is at
  // 16 because the inserted instructions take 1+2+3+3+1+1+1+3+1 bytes; the frame there holds the
  // receiver, the name and the resolve flag, with an empty stack.
  const Case cases[] = {
      {49, false, {}},
      {50, true, {"16: test/Loader java/lang/String int |"}},
      {61, true, {"16: test/Loader java/lang/String int |"}},
  };
  for (const Case& c : cases) {
    Bytes out = visitor_test::rewrite(loaderClass(c.version), "loadClass", [&](RUD::Code& code) {
      std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
      chain.emplace_back(new ClassLoaderVisitor(c.version > 49));
      chain.emplace_back(new AdjustArgumentsVisitor(code));
      return chain;
    });
    ASSERT_FALSE(out.empty()) << c.version;
    // A name with the agent's prefix goes to Class.forName with a null loader, which means the
    // bootstrap loader, and with initialization on. For other names ifeq jumps to the original
    // body, which must follow unchanged.
    ScopeLines expected = {"aload 1",
                           "ldc \"com.dunmere.lorvik.agent.\"",
                           "invokevirtual java/lang/String.startsWith (Ljava/lang/String;)Z",
                           "ifeq L16",
                           "aload 1",
                           "const 1",
                           "aconst_null",
                           "invokestatic java/lang/Class.forName "
                           "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;",
                           "areturn"};
    if (c.framesNeeded) expected.push_back("L16 frame");
    expected.insert(expected.end(),
                    {"aload 0", "aload 1", "iload 2",
                     "invokespecial java/lang/ClassLoader.loadClass " + kLoadClass, "areturn"});
    EXPECT_EQ(visitor_test::listing(out, "loadClass"), expected) << c.version;
    std::unique_ptr<RUD::Class> read = readClass(out);
    RUD::Code& code = visitor_test::findMethod(*read, "loadClass")->code.innerCast();
    FrameLines frames(code.buffer);
    // Reads the finished class back through the recording visitor, so the frame is checked as it
    // was written to the class file and not as the visitors meant it.
    ASSERT_TRUE(code.visit(frames, RUD::Code::AnalysisOnly));
    EXPECT_EQ(frames.lines, c.frames) << c.version;
    const ScopeLines names = attributeNames(code.attributes);
    // Counts instead of searching, so a second StackMapTable would fail as well; a Code attribute
    // may hold at most one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "StackMapTable"), c.framesNeeded ? 1 : 0) << c.version;
  }
}
