// Visiting a method's code: the calls and labels the decoder makes, the
// tables of the Code attribute, the visitor chain, and the codes that must
// not be visited or written.
#include <gtest/gtest.h>
#include <algorithm>

#include "classfile/CodeSupport.h"

using namespace RUD;

namespace {

typedef std::vector<unsigned char> Bytes;
typedef std::vector<std::string> Calls;

Calls visitCalls(Class& c, bool* ok = nullptr) {
  Recorder r(codeOf(c).buffer, true);
  bool visited = codeOf(c).visit(r, Code::AnalysisOnly);
  if (ok) *ok = visited;
  return r.calls;
}

struct Increments : CodeVisitor {
  void increment(u2 i, int16_t d) override { seen.emplace_back(i, d); }
  void switchCase(std::vector<int32_t>& k, std::vector<LabelId>& t, LabelId) override {
    keys = k.size() + t.size();
  }
  void invoke(Opcodes::Value, const ConstantInterfaceMethodRef& m) override {
    interfaceCalls.emplace_back(m.name);
  }
  std::vector<std::pair<u2, int16_t>> seen;
  size_t keys = 99;
  std::vector<std::string> interfaceCalls;
};

}  // namespace

TEST(CodeVisit, CallsLabelsAndFramesInCodeOrder) {
  struct Case {
    const char* name;
    CodeParts parts;
    Calls calls;
  };
  std::vector<Case> cases = {
      {"straight",
       {{0x04, 0x3B, 0xB1}},
       {"begin", "label 0", "loadConstant", "storeLocal 0", "methodReturn", "end"}},
      // The branch target carries the stack-map frame; offset 0 has a label without one.
      {"frame at target",
       {{0x03, 0x99, 0x00, 0x04, 0x00, 0xB1}, {}, {{"StackMapTable", {0, 1, 5}}}},
       {"begin", "label 0", "loadConstant", "conditionalJump 5", "nop", "label 5 frame", "methodReturn",
        "end"}},
      // A handler range that ends at the code length puts a label there.
      {"label at the end",
       {{0x00, 0xB1}, {0, 1, 0, 0, 0, 2, 0, 1, 0, 0}},
       {"begin", "label 0", "nop", "label 1", "methodReturn", "label 2", "end"}},
      // Two frames in a row: the second applies on top of the first.
      {"two frames",
       {{0x00, 0x00, 0xB1}, {}, {{"StackMapTable", {0, 2, 1, 0}}}},
       {"begin", "label 0", "nop", "label 1 frame", "nop", "label 2 frame", "methodReturn", "end"}},
      // A frame inside an instruction (a malformed table) is passed over; the
      // frame after it still comes with its label.
      {"frame inside an instruction",
       {{0x11, 0x00, 0x05, 0x57, 0xB1}, {}, {{"StackMapTable", {0, 2, 1, 1}}}},
       {"begin", "label 0", "loadConstant", "label 3 frame", "stackManipulation", "methodReturn", "end"}},
      {"empty tableswitch",
       {{0xAA, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0xB1}},
       {"begin", "label 0", "switchCase 16", "label 16", "methodReturn", "end"}},
      {"goto_w",
       {{0xC8, 0, 0, 0, 5, 0xB1}},
       {"begin", "label 0", "jump 5", "label 5", "methodReturn", "end"}},
  };
  for (const Case& k : cases) {
    auto c = readClass(classWithCode(k.parts));
    bool ok = false;
    EXPECT_EQ(visitCalls(*c, &ok), k.calls) << k.name;
    EXPECT_TRUE(ok) << k.name;
    // A second visit replays the same calls, and the class still writes back as read.
    EXPECT_EQ(visitCalls(*c), k.calls) << k.name;
    EXPECT_EQ(writeClass(*c), classWithCode(k.parts)) << k.name;
  }
}

// A visitor may label offsets of the code it is visiting while it is
// visited: a label ahead is met at its instruction, also after a label far
// past the code has moved the table of labels; one behind is not met again.
TEST(CodeVisit, LabelsAddedDuringTheVisitAreMetAtTheirOffsets) {
  struct Labelling : Recorder {
    Labelling(CodeBuffer& b, std::vector<u4> o) : Recorder(b, true), buffer(b), offsets(std::move(o)) {}
    void nop() override {
      Recorder::nop();
      for (u4 offset : offsets) {
        buffer.newLabelAt(offset);
      }
      offsets.clear();
    }
    CodeBuffer& buffer;
    std::vector<u4> offsets;
  };
  struct Case {
    const char* name;
    std::vector<u4> offsets;
    Calls calls;
  };
  std::vector<Case> cases = {
      {"ahead", {2}, {"begin", "label 0", "nop", "nop", "label 2", "nop", "methodReturn", "end"}},
      {"ahead after the table moved",
       {60000, 3},
       {"begin", "label 0", "nop", "nop", "nop", "label 3", "methodReturn", "end"}},
      {"ahead after a label past the table",
       {70000, 1},
       {"begin", "label 0", "nop", "label 1", "nop", "nop", "methodReturn", "end"}},
      {"behind", {0}, {"begin", "label 0", "nop", "nop", "nop", "methodReturn", "end"}},
  };
  for (const Case& k : cases) {
    auto c = readClass(classWithCode({{0x00, 0x00, 0x00, 0xB1}}));
    Labelling r(codeOf(*c).buffer, k.offsets);
    EXPECT_TRUE(codeOf(*c).visit(r, Code::AnalysisOnly)) << k.name;
    EXPECT_EQ(r.calls, k.calls) << k.name;
  }
}

TEST(CodeVisit, OperandsOfIncrementsSwitchesAndInterfaceCalls) {
  CodeParts p{{0x84, 0x05, 0x80, 0xC4, 0x84, 0x01, 0x00, 0xFF, 0x38, 0xB8, 0, 0, 0xB1}};
  p.prepare = [](Class& c, Bytes& code) {
    int i = c.pool.addInterfaceMethodRef("x/I", "run", "()V");
    code[10] = static_cast<unsigned char>(i >> 8);
    code[11] = static_cast<unsigned char>(i);
  };
  auto c = readClass(classWithCode(p));
  Increments v;
  ASSERT_TRUE(codeOf(*c).visit(v, Code::AnalysisOnly));
  EXPECT_EQ(v.seen, (std::vector<std::pair<u2, int16_t>>{{5, -128}, {256, -200}}));
  EXPECT_EQ(v.interfaceCalls, (std::vector<std::string>{"run"}));

  auto s = readClass(classWithCode({{0xAA, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0xB1}}));
  Increments w;
  ASSERT_TRUE(codeOf(*s).visit(w, Code::AnalysisOnly));
  EXPECT_EQ(w.keys, 0u);
}

// Every instruction of one byte, each decoded into its own call with its
// type or opcode: a rewrite of them all gives back the same bytes.
TEST(CodeVisit, EveryOneByteInstructionIsRewrittenAsItWas) {
  const std::pair<unsigned, unsigned> ranges[] = {
      {0x00, 0x0F},  // nop, aconst_null, iconst_m1 .. dconst_1
      {0x1A, 0x35},  // iload_0 .. aload_3, iaload .. saload
      {0x3B, 0x83},  // istore_0 .. astore_3, iastore .. sastore, pop .. swap, iadd .. lxor
      {0x85, 0x98},  // i2l .. i2s, lcmp .. dcmpg
      {0xAC, 0xB0},  // ireturn .. areturn
      {0xBE, 0xBF},  // arraylength, athrow
      {0xC2, 0xC3},  // monitorenter, monitorexit
  };
  Bytes code;
  for (const auto& r : ranges) {
    for (unsigned op = r.first; op <= r.second; ++op) code.push_back(static_cast<unsigned char>(op));
  }
  code.push_back(0xB1);
  ASSERT_EQ(code.size(), 16u + 28u + 73u + 20u + 5u + 2u + 2u + 1u);
  auto c = readClass(classWithCode({code}));
  CodeVisitor head;
  ASSERT_TRUE(codeOf(*c).visit(head, Code::Rewrite));
  bool ok = false;
  Bytes out = writeClass(*c, &ok);
  ASSERT_TRUE(ok);
  auto back = readClass(out);
  EXPECT_EQ(bytesOf(codeOf(*back).buffer.code), code);
}

TEST(CodeVisit, EntryFrameFromTheDescriptor) {
  struct Case {
    std::string name;
    uint16_t flags;
    std::vector<int> tags;
    u2 slots;
  };
  std::vector<Case> cases = {
      {"m", MethodModifiers::Static, {1, 4, 7}, 4},
      {"m", MethodModifiers::Public, {7, 1, 4, 7}, 5},
      {"<init>", MethodModifiers::Public, {6, 1, 4, 7}, 5},
  };
  for (const Case& k : cases) {
    CodeParts p{{0xB1}};
    p.name = k.name;
    p.flags = k.flags;
    p.descriptor = "(IJ[Ljava/lang/String;)V";
    auto c = readClass(classWithCode(p));
    Frame f = codeOf(*c).buffer.generateBaseFrame();
    std::vector<int> tags;
    for (const VerificationType& t : f.locals) tags.push_back(t.tag);
    EXPECT_EQ(tags, k.tags) << k.name << k.flags;
    EXPECT_EQ(f.argumentSlots, k.slots);
    EXPECT_EQ(f.locals.back().className, "[Ljava/lang/String;");
    if (k.tags[0] == 7) {
      EXPECT_EQ(f.locals[0].className, "A");
      EXPECT_EQ(c->pool.get<ConstantClass>(f.locals[0].index).text, "A");
    }
  }
}

// Every kind of parameter, each its own entry (long and double taking two
// slots), in a list made at its size: it is not grown entry by entry.
TEST(CodeVisit, EntryFrameHoldsEveryKindOfParameter) {
  struct Case {
    uint16_t flags;
    std::string descriptor;
    std::vector<int> tags;
    std::vector<std::string> names;
    u2 slots;
  };
  const std::vector<Case> cases = {
      {MethodModifiers::Static,
       "(BCDFIJSZLx/Y;[[I[Lx/Z;)V",
       {1, 1, 3, 2, 1, 4, 1, 1, 7, 7, 7},
       {"x/Y", "[[I", "[Lx/Z;"},
       13},
      {MethodModifiers::Public, "(D)V", {7, 3}, {"A"}, 3},
      {MethodModifiers::Static, "()V", {}, {}, 0},
  };
  for (const Case& k : cases) {
    CodeParts p{{0xB1}};
    p.flags = k.flags;
    p.descriptor = k.descriptor;
    auto c = readClass(classWithCode(p));
    const Frame& f = codeOf(*c).buffer.entryFrame();
    std::vector<int> tags;
    std::vector<std::string> names;
    for (const VerificationType& t : f.locals) {
      tags.push_back(t.tag);
      if (t.tag == VerificationType::ObjectTag) names.emplace_back(t.className);
    }
    EXPECT_EQ(tags, k.tags) << k.descriptor;
    EXPECT_EQ(names, k.names) << k.descriptor;
    EXPECT_EQ(f.argumentSlots, k.slots) << k.descriptor;
    EXPECT_EQ(f.locals.capacity(), f.locals.size()) << k.descriptor;
  }
}

TEST(CodeVisit, ACodeThatCannotBeSizedIsNeverVisitedAndStaysAsRead) {
  // wide before nop; a tableswitch cut short; wide at the end; a sipush, a
  // wide iinc, a wide iload and a goto cut short at the end.
  for (const Bytes& code :
       {Bytes{0xC4, 0x00, 0xB1}, Bytes{0x00, 0xAA, 0, 0}, Bytes{0xB1, 0xC4}, Bytes{0xB1, 0x11, 0x00},
        Bytes{0xB1, 0xC4, 0x84, 0x00, 0x01, 0x00}, Bytes{0xB1, 0xC4, 0x15, 0x01}, Bytes{0xB1, 0xA7, 0xFF}}) {
    Bytes bytes = classWithCode({code});
    auto c = readClass(bytes);
    bool ok = true;
    EXPECT_TRUE(visitCalls(*c, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(codeOf(*c).buffer.scanFailed());
    EXPECT_TRUE(visitCalls(*c, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(writeClass(*c), bytes);
  }
}

// Runs of instructions that are only a length, of every count and mix, up
// to a branch, to the end, or to an instruction cut short at the end: the
// branch is found at its offset, a code that ends where its last
// instruction ends is visited, and one cut short never is.
TEST(CodeVisit, RunsOfPlainInstructionsAreSizedUpToWhatFollowsThem) {
  struct Plain {
    Bytes bytes;
    const char* call;
  };
  const Plain nop{{0x00}, "nop"}, bipush{{0x10, 0x05}, "loadConstant"},
      sipush{{0x11, 0x01, 0x02}, "loadConstant"}, invokeinterface{{0xB9, 0, 0, 1, 0}, "invoke"};
  const std::vector<std::pair<const char*, std::vector<Plain>>> mixes = {
      {"mixed", {nop, bipush, sipush, invokeinterface}}, {"longest", {invokeinterface}}};
  struct Tail {
    const char* name;
    Bytes bytes;
    bool visited;
  };
  const Tail tails[] = {{"nothing", {}, true},
                        {"return", {0xB1}, true},
                        {"goto then return", {0xA7, 0x00, 0x03, 0xB1}, true},
                        // The branch far enough from the end to be met amid a run.
                        {"goto, return and nops",
                         {0xA7, 0x00, 0x03, 0xB1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                         true},
                        {"invokeinterface cut short", {0xB9, 0x00}, false},
                        {"sipush cut short", {0x11, 0x00}, false}};
  for (const auto& mix : mixes) {
    for (size_t count = 0; count <= 20; ++count) {
      for (const Tail& tail : tails) {
        const std::string name = std::string(mix.first) + " " + std::to_string(count) + " " + tail.name;
        CodeParts p;
        std::vector<size_t> interfaceCalls;
        Calls calls = {"begin", "label 0"};
        for (size_t i = 0; i < count; ++i) {
          const Plain& k = mix.second[i % mix.second.size()];
          if (k.bytes[0] == 0xB9) interfaceCalls.push_back(p.code.size());
          p.code.insert(p.code.end(), k.bytes.begin(), k.bytes.end());
          calls.push_back(k.call);
        }
        const size_t tailAt = p.code.size();
        p.code.insert(p.code.end(), tail.bytes.begin(), tail.bytes.end());
        p.prepare = [interfaceCalls](Class& c, Bytes& code) {
          const int i = c.pool.addInterfaceMethodRef("x/I", "run", "()V");
          for (size_t at : interfaceCalls) {
            code[at + 1] = static_cast<unsigned char>(i >> 8);
            code[at + 2] = static_cast<unsigned char>(i);
          }
        };
        if (tail.bytes.size() >= 4) {
          const std::string target = std::to_string(tailAt + 3);
          calls.insert(calls.end(), {"jump " + target, "label " + target, "methodReturn"});
          calls.insert(calls.end(), tail.bytes.size() - 4, "nop");
        } else if (tail.bytes.size() == 1) {
          calls.push_back("methodReturn");
        }
        calls.push_back("end");
        Bytes bytes = classWithCode(p);
        auto c = readClass(bytes);
        bool ok = !tail.visited;
        Calls seen = visitCalls(*c, &ok);
        EXPECT_EQ(ok, tail.visited) << name;
        EXPECT_EQ(seen, tail.visited ? calls : Calls()) << name;
        EXPECT_EQ(writeClass(*c), bytes) << name;
      }
    }
  }
}

TEST(CodeVisit, RewritingIsRefusedWhileBuilding) {
  auto c = readClass(classWithCode({{0xB1}}));
  Recorder r(codeOf(*c).buffer, true);
  codeOf(*c).state = CodeBuilder::Building;
  EXPECT_FALSE(codeOf(*c).visit(r, Code::Rewrite));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(c->errorMessage(), "Visited code while code was used as a writer.");
}

TEST(CodeTables, ReadAndWrittenThroughLabels) {
  Bytes code(20, 0x00);
  code.back() = 0xB1;
  CodeParts p{code, {0, 2, 0, 1, 0, 4, 0, 9, 0, 0, 0, 2, 0, 6, 0, 9, 0, 6}};
  p.prepare = [](Class& c, Bytes&) {
    EXPECT_EQ(c.pool.get<ConstantClass>(6).text, "java/lang/Throwable");
    c.pool.addUtf8("I");
  };
  // A local (start 10, length 5) named by a class constant's index; two line tables.
  p.attributes = {{"LocalVariableTable", {0, 1, 0, 10, 0, 5, 0, 6, 0, 5, 0, 3}},
                  {"LineNumberTable", {0, 1, 0, 0, 0, 7}},
                  {"LineNumberTable", {0, 1, 0, 0, 0, 8}}};
  Bytes bytes = classWithCode(p);
  auto c = readClass(bytes);
  Code& k = codeOf(*c);
  ASSERT_EQ(k.exceptionTable.size(), 2);
  EXPECT_EQ(k.exceptionTable[0].catchType, "");
  EXPECT_EQ(k.exceptionTable[1].catchType, "java/lang/Throwable");
  EXPECT_EQ(k.buffer.toBc(k.exceptionTable[1].end), 6);
  ASSERT_EQ(k.localVariables.size(), 1);
  EXPECT_EQ(k.localVariables[0].name, "");
  EXPECT_EQ(k.localVariables[0].nameIndex, 6);
  EXPECT_EQ(k.buffer.toBc(k.localVariables[0].end), 15);
  ASSERT_EQ(k.lineNumbers.size(), 2);
  EXPECT_EQ(k.lineNumbers[0].start, k.lineNumbers[1].start);
  EXPECT_EQ(k.lineNumbers[1].line, 8);
  EXPECT_EQ(&k.exceptionTable[5], &ExceptionHandler::Invalid);

  // Written back from the entries: the two line tables become one.
  Bytes out = writeClass(*c);
  EXPECT_EQ(codeAttribute(out, "LineNumberTable"), (Bytes{0, 2, 0, 0, 0, 7, 0, 0, 0, 8}));
  EXPECT_EQ(codeAttribute(out, "LocalVariableTable"), (Bytes{0, 1, 0, 10, 0, 5, 0, 6, 0, 5, 0, 3}));
  auto back = readClass(out);
  EXPECT_EQ(codeOf(*back).exceptionTable.size(), 2);
}

// Handlers read from the class and handlers added after it live side by
// side in one table; each is released once, whichever way it was made,
// dropped from the table or left to the class (a named type's text is a
// heap string: a handler never destroyed leaks it, one freed the wrong way
// fails).
TEST(CodeTables, ReadAndAddedHandlersAreEachReleasedOnce) {
  Bytes code(20, 0x00);
  code.back() = 0xB1;
  const Bytes handlers{0, 3, 0, 1, 0, 4, 0, 9, 0, 6, 0, 2, 0, 6, 0, 9, 0, 0, 0, 3, 0, 5, 0, 9, 0, 6};
  for (int dropped = -1; dropped < 4; ++dropped) {
    SCOPED_TRACE("dropped " + std::to_string(dropped));
    CodeParts p{code, handlers};
    auto c = readClass(classWithCode(p));
    Code& k = codeOf(*c);
    ASSERT_EQ(k.exceptionTable.size(), 3);
    EXPECT_EQ(k.exceptionTable[0].catchType, "java/lang/Throwable");
    EXPECT_EQ(k.exceptionTable[1].catchType, "");
    EXPECT_EQ(k.buffer.toBc(k.exceptionTable[2].start), 3);
    EXPECT_EQ(k.exceptionTable.add("a/long/package/name/OfAnException")->catchType,
              "a/long/package/name/OfAnException");
    ASSERT_EQ(k.exceptionTable.size(), 4);
    if (dropped >= 0) {
      k.exceptionTable.invalidate(static_cast<unsigned>(dropped));
      k.exceptionTable.compact();
      ASSERT_EQ(k.exceptionTable.size(), 3);
    }
    EXPECT_EQ(k.exceptionTable[0].catchType, dropped == 0 ? "" : "java/lang/Throwable");
  }
}

TEST(CodeTables, CutShortTablesKeepTheEntriesBeforeAndAreNotWritten) {
  auto c = readClass(classWithCode({{0x00, 0xB1}, {}, {{"LineNumberTable", {0, 2, 0, 0, 0, 7, 0, 1}}}}));
  EXPECT_EQ(codeOf(*c).lineNumbers.size(), 1);
  bool ok = true;
  writeClass(*c, &ok);
  EXPECT_FALSE(ok);
}

TEST(CodeTables, EntriesWhoseLabelsWereNeverPlacedRefuseTheWrite) {
  struct Case {
    const char* name;
    std::function<void(Code&)> add;
  };
  std::vector<Case> cases = {
      {"handler", [](Code& k) { k.exceptionTable.add(""); }},
      {"handler with type", [](Code& k) { EXPECT_EQ(k.exceptionTable.add("x/E")->catchType, "x/E"); }},
      {"local",
       [](Code& k) { k.localVariables.preAddition().push(new LocalVariable(&k.buffer, 1, "v", "I")); }},
      {"line", [](Code& k) { k.lineNumbers.preAddition().push(new LineNumber(&k.buffer, 12)); }},
      // One label of an entry placed is not enough.
      {"local placed at its start only",
       [](Code& k) {
         auto* v = new LocalVariable(&k.buffer, 1, "v", "I");
         k.buffer.calculator().addLabel(v->start, 0);
         k.localVariables.preAddition().push(v);
       }},
      {"handler placed but for its handler code",
       [](Code& k) {
         ExceptionHandler* h = k.exceptionTable.add("");
         k.buffer.calculator().addLabel(h->start, 0);
         k.buffer.calculator().addLabel(h->end, 1);
       }},
  };
  for (const Case& k : cases) {
    auto c = readClass(classWithCode({{0x00, 0xB1}}));
    k.add(codeOf(*c));
    bool ok = true;
    EXPECT_TRUE(writeClass(*c, &ok).empty()) << k.name;
    EXPECT_FALSE(ok) << k.name;
  }
  // Placed at a known offset, the same entry is written.
  auto c = readClass(classWithCode({{0x00, 0xB1}}));
  ExceptionHandler* h = codeOf(*c).exceptionTable.add("");
  EXPECT_EQ(h->catchTypeIndex, 0);
  CodeBuffer& b = codeOf(*c).buffer;
  b.calculator().addLabel(h->start, 0);
  b.calculator().addLabel(h->end, 1);
  b.calculator().addLabel(h->handler, 1);
  auto back = readClass(writeClass(*c));
  ASSERT_EQ(codeOf(*back).exceptionTable.size(), 1);
  EXPECT_EQ(codeOf(*back).buffer.toBc(codeOf(*back).exceptionTable[0].handler), 1);
}

namespace {

struct Counted : CodeVisitor {
  Counted(std::vector<int>& log, int id) : log(log), id(id) {}
  Counted(CodeVisitor& next, std::vector<int>& log, int id) : CodeVisitor(next), log(log), id(id) {}
  ~Counted() override { log.push_back(id); }
  std::vector<int>& log;
  int id;
};

}  // namespace

TEST(CodeVisitor, ChainsPassEveryCallOnAndReleaseFromTheEnd) {
  auto c =
      readClass(classWithCode({{0x03, 0x99, 0x00, 0x04, 0x00, 0xB1}, {}, {{"StackMapTable", {0, 1, 5}}}}));
  Recorder direct(codeOf(*c).buffer, true);
  ASSERT_TRUE(codeOf(*c).visit(direct, Code::AnalysisOnly));

  std::vector<int> deleted;
  Recorder* end = new Recorder(codeOf(*c).buffer, true);
  Counted* two = new Counted(deleted, 2);
  Counted* one = new Counted(*two, deleted, 1);
  Counted* head = new Counted(*one, deleted, 0);
  head->addAncestor(end);
  EXPECT_EQ(two->next, end);
  ASSERT_TRUE(codeOf(*c).visit(*head, Code::AnalysisOnly));
  EXPECT_EQ(end->calls, direct.calls);
  EXPECT_EQ(head->pool, &c->pool);
  EXPECT_EQ(end->pool, &c->pool);
  // Without a writer at the end there are no labels or frames to hand out.
  EXPECT_EQ(head->newLabel(), LabelId::Invalid);
  EXPECT_FALSE(head->baseFrame().valid);

  CodeVisitor stranger;
  head->removeParent(&stranger);
  EXPECT_EQ(two->next, end);
  head->removeParent(end);
  EXPECT_EQ(two->next, nullptr);
  head->addAncestor(end);
  head->release();
  EXPECT_EQ(deleted, (std::vector<int>{2, 1, 0}));
}

// Visitors of the base kind only pass calls on, wherever they stand: a
// visitor behind them that does more gets every call once, and the chain is
// left as it was.
TEST(CodeVisitor, PlainVisitorsPassEveryCallOnToTheVisitorsBehindThem) {
  auto c =
      readClass(classWithCode({{0x03, 0x99, 0x00, 0x04, 0x00, 0xB1}, {}, {{"StackMapTable", {0, 1, 5}}}}));
  Recorder direct(codeOf(*c).buffer, true);
  ASSERT_TRUE(codeOf(*c).visit(direct, Code::AnalysisOnly));

  struct Tally : CodeVisitor {
    explicit Tally(CodeVisitor& n) : CodeVisitor(n) {}
    void begin() override {
      calls.push_back("begin");
      CodeVisitor::begin();
    }
    void nop() override {
      calls.push_back("nop");
      CodeVisitor::nop();
    }
    void end() override {
      calls.push_back("end");
      CodeVisitor::end();
    }
    Calls calls;
  };
  for (bool tallyBetween : {false, true}) {
    SCOPED_TRACE(tallyBetween ? "plain, tally, plain, recorder" : "plain, plain, recorder");
    Recorder end(codeOf(*c).buffer, true);
    CodeVisitor behind(end);
    Tally tally(behind);
    CodeVisitor second(end);
    CodeVisitor head(tallyBetween ? static_cast<CodeVisitor&>(tally) : second);
    ASSERT_TRUE(codeOf(*c).visit(head, Code::AnalysisOnly));
    EXPECT_EQ(end.calls, direct.calls);
    EXPECT_EQ(tally.calls, tallyBetween ? Calls({"begin", "nop", "end"}) : Calls());
    EXPECT_EQ(head.next, tallyBetween ? static_cast<CodeVisitor*>(&tally) : &second);
    EXPECT_EQ(head.pool, &c->pool);
  }
  // A plain visitor with nothing behind it is visited without a call to make.
  CodeVisitor alone;
  EXPECT_TRUE(codeOf(*c).visit(alone, Code::AnalysisOnly));
}

TEST(CodeVisitor, ConstantBuildersAddToThePoolOrGivePlaceholders) {
  CodeVisitor v;
  EXPECT_EQ(&v.constInteger(7), &ConstantInteger::Invalid);
  EXPECT_EQ(&v.classRef("x/A"), &ConstantClass::Invalid);
  Class c(52, "A", ClassModifiers::Public);
  v.setPool(&c.pool);
  const ConstantInteger& i = v.constInteger(7);
  EXPECT_EQ(&v.constInteger(7), &i);
  EXPECT_EQ(i.value, 7u);
  EXPECT_EQ(v.methodRef("x/A", "m", "()V").name, "m");
  EXPECT_EQ(v.interfaceMethodRef("x/I", "n", "()V").tag, ConstantInterfaceMethodRef::TAG);
  EXPECT_EQ(v.constString("s").text, "s");
}

TEST(CodeTables, EntriesOfTheInvalidCodeNameNothingAndDoNotCrash) {
  ExceptionHandler* h = Code::Invalid.exceptionTable.add("x/E");
  EXPECT_EQ(h->catchTypeIndex, 0xFFFF);
  LocalVariable v(&Code::Invalid.buffer, 1, "v", "I");
  EXPECT_EQ(v.nameIndex, 0xFFFF);
  EXPECT_EQ(VerificationType(nullptr, "x/Y").index, 0xFFFF);
  Code::Invalid.exceptionTable.clear();
}

TEST(CodeVisit, TablesInsideACodeReferToTheClassBytesAndComeBackAsRead) {
  // A line table (line 7 at offset 0) and an attribute nobody parses.
  CodeParts p{{0xB1}, {}, {{"LineNumberTable", {0, 1, 0, 0, 0, 7}}, {"Custom", {1, 2, 3}}}};
  Bytes bytes = classWithCode(p);
  auto c = readClass(bytes);
  Code& code = codeOf(*c);
  // Read from the class's bytes, not copied out of them.
  ASSERT_EQ(code.attributes.rawList.size(), 2u);
  for (auto it = code.attributes.rawList.cbegin(); it != code.attributes.rawList.cend(); ++it) {
    EXPECT_TRUE((*it)->info.isView()) << (*it)->name;
  }
  EXPECT_EQ(code.lineNumbers[0].line, 7);
  CodeVisitor head;
  ASSERT_TRUE(code.visit(head, Code::Rewrite));
  EXPECT_EQ(writeClass(*c), bytes);
  EXPECT_EQ(codeAttribute(bytes, "Custom"), (Bytes{1, 2, 3}));
}

// A class read over the caller's bytes keeps no copy of them: the pool, the
// method's Code attribute and the tables inside it all refer to them.
TEST(CodeVisit, AClassReadOverTheCallersBytesRefersToThem) {
  CodeParts p{{0xB1}, {}, {{"LineNumberTable", {0, 1, 0, 0, 0, 7}}, {"Custom", {1, 2, 3}}}};
  const Bytes bytes = classWithCode(p);
  auto liesInBytes = [&bytes](const Buffer& b) {
    return b.isView() && b.data >= bytes.data() && b.data + b.length <= bytes.data() + bytes.size();
  };
  Class c;
  ClassBytesStream in(readOver, bytes.data(), bytes.size());
  in >> c;
  ASSERT_FALSE(in.error);
  EXPECT_TRUE(c.pool.keeps(bytes.data() + 10, bytes.size() - 10));
  const Attributes& methodAttributes = c.methods[0].attributes;
  ASSERT_EQ(methodAttributes.rawList.size(), 1u);
  EXPECT_TRUE(liesInBytes(methodAttributes.rawList[0].info));
  Code& code = codeOf(c);
  ASSERT_EQ(code.attributes.rawList.size(), 2u);
  for (auto it = code.attributes.rawList.cbegin(); it != code.attributes.rawList.cend(); ++it) {
    EXPECT_TRUE(liesInBytes((*it)->info)) << (*it)->name;
  }
  EXPECT_EQ(code.lineNumbers[0].line, 7);
  CodeVisitor head;
  ASSERT_TRUE(code.visit(head, Code::Rewrite));
  EXPECT_EQ(writeClass(c), bytes);
}

// A Code whose data its attribute holds itself (set, not read) gives its
// tables copies of theirs: that data may be overwritten while they live.
TEST(CodeVisit, TablesOfACodeHeldByItsAttributeCopyTheirData) {
  CodeParts p{{0xB1}, {}, {{"LineNumberTable", {0, 1, 0, 0, 0, 7}}, {"Custom", {1, 2, 3}}}};
  const Bytes bytes = classWithCode(p);
  auto c = readClass(bytes);
  Attribute& raw = c->methods[0].attributes.rawList[0];
  ASSERT_EQ(raw.name, "Code");
  const Bytes data(raw.info.data, raw.info.data + raw.info.length);
  raw.info.set(data.data(), raw.info.length);
  ASSERT_FALSE(raw.info.isView());
  Code& code = codeOf(*c);
  ASSERT_EQ(code.attributes.rawList.size(), 2u);
  for (auto it = code.attributes.rawList.cbegin(); it != code.attributes.rawList.cend(); ++it) {
    EXPECT_FALSE((*it)->info.isView()) << (*it)->name;
  }
  // Overwritten in place (same length, same memory): the tables keep theirs.
  const Bytes zeros(data.size(), 0);
  raw.info.set(zeros.data(), raw.info.length);
  EXPECT_EQ(code.lineNumbers[0].line, 7);
  CodeVisitor head;
  ASSERT_TRUE(code.visit(head, Code::Rewrite));
  const Bytes written = writeClass(*c);
  EXPECT_EQ(codeAttribute(written, "Custom"), (Bytes{1, 2, 3}));
  EXPECT_EQ(written, bytes);
}

namespace {

// Every nop written twice: each offset after a nop moves.
struct NopDoubler : CodeVisitor {
  void nop() override {
    CodeVisitor::nop();
    CodeVisitor::nop();
  }
};

// One nop inserted before the return: only the end of the code moves.
struct NopBeforeReturn : CodeVisitor {
  void methodReturn(const Java::Type& t) override {
    CodeVisitor::nop();
    CodeVisitor::methodReturn(t);
  }
};

}  // namespace

// A method's code is read where it lies in the class's bytes and copied
// only once something changes it: its branch fields kept as targets by the
// visit, or a rewrite adopted. The bytes read over never change.
TEST(CodeVisit, ACodeLiesInTheClassBytesUntilSomethingChangesIt) {
  struct Case {
    const char* what;
    CodeParts parts;
    bool rewritten;
    bool liesAfterVisit;
    Bytes written;
  };
  const Case cases[] = {
      {"no branch", {{0x00, 0xB1}}, false, true, {0x00, 0xB1}},
      {"a branch",
       {{0x03, 0x99, 0x00, 0x04, 0x00, 0xB1}, {}, {{"StackMapTable", {0, 1, 5}}}},
       false,
       false,
       {0x03, 0x99, 0x00, 0x04, 0x00, 0xB1}},
      {"rewritten", {{0x00, 0xB1}}, true, false, {0x00, 0x00, 0xB1}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = classWithCode(c.parts);
    const Bytes before = bytes;
    Class k;
    ClassBytesStream in(readOver, bytes.data(), bytes.size());
    in >> k;
    ASSERT_FALSE(in.error) << c.what;
    const ClassBytesStream& code = codeOf(k).buffer.code;
    auto lies = [&] {
      return code.data() >= bytes.data() && code.data() + code.size() <= bytes.data() + bytes.size();
    };
    EXPECT_TRUE(lies()) << c.what;
    CodeVisitor plain;
    NopDoubler doubler;
    ASSERT_TRUE(codeOf(k).visit(c.rewritten ? static_cast<CodeVisitor&>(doubler) : plain, Code::Rewrite))
        << c.what;
    EXPECT_EQ(lies(), c.liesAfterVisit) << c.what;
    EXPECT_EQ(bytes, before) << c.what;
    const Bytes out = writeClass(k);
    EXPECT_EQ(bytesOf(codeOf(*readClass(out)).buffer.code), c.written) << c.what;
    if (!c.rewritten) {
      EXPECT_EQ(out, bytes) << c.what;
    }
  }
}

TEST(CodeTables, DebugTablesStayAsReadUnlessTheRewriteMovesTheirOffsets) {
  // Four nops and a return; lines at 0, 2 and 4 (two tables), a local over
  // 1..4, a local type over the whole code (its end is the code's end).
  const Bytes lines{0, 2, 0, 0, 0, 7, 0, 2, 0, 8};
  const Bytes moreLines{0, 1, 0, 4, 0, 9};
  const Bytes local{0, 1, 0, 1, 0, 3, 0, 6, 0, 5, 0, 3};
  const Bytes localType{0, 1, 0, 0, 0, 5, 0, 6, 0, 5, 0, 2};
  // The same tables once every offset moved: 0..4 become 0, 2, 4, 6, 8 and
  // the end (5) becomes 9.
  const Bytes movedLines{0, 3, 0, 0, 0, 7, 0, 4, 0, 8, 0, 8, 0, 9};
  const Bytes movedLocal{0, 1, 0, 2, 0, 6, 0, 6, 0, 5, 0, 3};
  const Bytes movedLocalType{0, 1, 0, 0, 0, 9, 0, 6, 0, 5, 0, 2};
  struct Case {
    const char* name;
    std::function<CodeVisitor*()> make;
    bool readAfterVisit;  // the local table first read between visit and write
    Bytes lineNumberTable;
    Bytes localVariableTable;
    Bytes localVariableTypeTable;
    bool linesRead, localsRead, localTypesRead;
  };
  const std::vector<Case> cases = {
      {"nothing moved", [] { return new CodeVisitor; }, false, {}, local, localType, false, false, false},
      {"nothing moved, the local table read after the visit",
       [] { return new CodeVisitor; },
       true,
       {},
       local,
       localType,
       false,
       true,
       false},
      {"every offset moved", [] { return new NopDoubler; }, false, movedLines, movedLocal, movedLocalType,
       true, true, true},
      {"every offset moved, the local table read after the visit", [] { return new NopDoubler; }, true,
       movedLines, movedLocal, movedLocalType, true, true, true},
      // Only the code's end moved: only the table naming it is re-encoded.
      {"only the end moved",
       [] { return new NopBeforeReturn; },
       false,
       {},
       local,
       {0, 1, 0, 0, 0, 6, 0, 6, 0, 5, 0, 2},
       false,
       false,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CodeParts p{{0x00, 0x00, 0x00, 0x00, 0xB1}};
    p.attributes = {{"LineNumberTable", lines},
                    {"LocalVariableTable", local},
                    {"LineNumberTable", moreLines},
                    {"LocalVariableTypeTable", localType}};
    Bytes bytes = classWithCode(p);
    auto c = readClass(bytes);
    Code& code = codeOf(*c);
    std::unique_ptr<CodeVisitor> head(k.make());
    ASSERT_TRUE(code.visit(*head, Code::Rewrite));
    EXPECT_FALSE(code.lineNumbers.isLoaded());
    EXPECT_FALSE(code.localVariables.isLoaded());
    if (k.readAfterVisit) {
      ASSERT_EQ(code.localVariables.size(), 1);
      EXPECT_EQ(code.localVariables[0].index, 3);
    }
    Bytes out = writeClass(*c);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(code.lineNumbers.isLoaded(), k.linesRead);
    EXPECT_EQ(code.localVariables.isLoaded(), k.localsRead);
    EXPECT_EQ(code.localVariableTypes.isLoaded(), k.localTypesRead);
    if (k.lineNumberTable.empty()) {
      // Both line tables as read, in their places; the whole class as read
      // when the code is.
      if (k.localVariableTypeTable == localType) {
        EXPECT_EQ(out, bytes);
      }
      auto back = readClass(out);
      const Array<Attribute>& raw = codeOf(*back).attributes.rawList;
      ASSERT_EQ(raw.size(), 4u);
      EXPECT_EQ(Bytes(raw[0].info.data, raw[0].info.data + raw[0].info.length), lines);
      EXPECT_EQ(Bytes(raw[2].info.data, raw[2].info.data + raw[2].info.length), moreLines);
    } else {
      EXPECT_EQ(codeAttribute(out, "LineNumberTable"), k.lineNumberTable);
    }
    EXPECT_EQ(codeAttribute(out, "LocalVariableTable"), k.localVariableTable);
    EXPECT_EQ(codeAttribute(out, "LocalVariableTypeTable"), k.localVariableTypeTable);
  }
}

// A rewrite through plain visitors alone labels the debug tables' offsets
// only once the writer's draft is adopted, at the new places of their
// instructions; through any other visitor they are labelled before the
// visit. Both give the same class, whether the writer shortens
// instructions, an offset is a branch target too, or a table names no
// instruction's start.
TEST(CodeTables, TablesLabelledAfterARewriteThroughTheWriterAloneFollowTheirInstructions) {
  // nop; iload 1; pop; wide iload 2; pop; goto_w 15; nop; return. The writer
  // gives iload_1, iload_2 and goto: 0, 1, 3, 4, 8, 9, 14, 15 and the end 16
  // become 0, 1, 2, 3, 4, 5, 8, 9 and 10.
  const Bytes shortened{0x00, 0x15, 0x01, 0x57, 0xC4, 0x15, 0x00, 0x02, 0x57, 0xC8, 0, 0, 0, 6, 0x00, 0xB1};
  const Bytes asWritten{0x00, 0x1B, 0x57, 0x00, 0xB1};
  struct Case {
    const char* name;
    Bytes code;
    CodeParts::Named tables;
    bool written;
    // The tables as written (empty: as read).
    CodeParts::Named expected;
  };
  const std::vector<Case> cases = {
      {"shortened, a line at the branch target",
       shortened,
       {{"LineNumberTable", {0, 4, 0, 0, 0, 1, 0, 3, 0, 2, 0, 9, 0, 3, 0, 15, 0, 4}},
        {"LocalVariableTable", {0, 1, 0, 3, 0, 13, 0, 6, 0, 5, 0, 1}},
        {"LocalVariableTypeTable", {0, 1, 0, 14, 0, 2, 0, 6, 0, 5, 0, 2}}},
       true,
       {{"LineNumberTable", {0, 4, 0, 0, 0, 1, 0, 2, 0, 2, 0, 5, 0, 3, 0, 9, 0, 4}},
        {"LocalVariableTable", {0, 1, 0, 2, 0, 8, 0, 6, 0, 5, 0, 1}},
        {"LocalVariableTypeTable", {0, 1, 0, 8, 0, 2, 0, 6, 0, 5, 0, 2}}}},
      // wide iinc 0 1; iload_0; tableswitch 0..0 to 24 (no padding); return:
      // iinc, and the switch at 4 with three bytes of padding, so that 0, 6,
      // 7, 24 and the end 25 become 0, 3, 4, 24 and 25.
      {"shortened before a switch",
       {0xC4, 0x84, 0, 0, 0, 1, 0x1A, 0xAA, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0xB1},
       {{"LineNumberTable", {0, 4, 0, 0, 0, 1, 0, 6, 0, 2, 0, 7, 0, 3, 0, 24, 0, 4}},
        {"LocalVariableTable", {0, 1, 0, 6, 0, 19, 0, 6, 0, 5, 0, 0}}},
       true,
       {{"LineNumberTable", {0, 4, 0, 0, 0, 1, 0, 3, 0, 2, 0, 4, 0, 3, 0, 24, 0, 4}},
        {"LocalVariableTable", {0, 1, 0, 3, 0, 22, 0, 6, 0, 5, 0, 0}}}},
      {"shortened, a line inside an instruction",
       shortened,
       {{"LineNumberTable", {0, 2, 0, 0, 0, 1, 0, 2, 0, 2}}},
       false,
       {}},
      {"shortened, a local past the code",
       shortened,
       {{"LocalVariableTable", {0, 1, 0, 3, 0, 14, 0, 6, 0, 5, 0, 1}}},
       false,
       {}},
      {"as read",
       asWritten,
       {{"LineNumberTable", {0, 2, 0, 0, 0, 1, 0, 3, 0, 2}},
        {"LocalVariableTable", {0, 1, 0, 1, 0, 4, 0, 6, 0, 5, 0, 1}}},
       true,
       {}},
  };
  struct PassingOn : CodeVisitor {};
  for (const Case& k : cases) {
    for (bool readBetween : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (readBetween ? ", tables read before the write" : ""));
      CodeParts p{k.code};
      p.attributes = k.tables;
      const Bytes bytes = classWithCode(p);
      auto plainClass = readClass(bytes);
      auto passingClass = readClass(bytes);
      CodeVisitor plain;
      PassingOn passing;
      ASSERT_TRUE(codeOf(*plainClass).visit(plain, Code::Rewrite));
      ASSERT_TRUE(codeOf(*passingClass).visit(passing, Code::Rewrite));
      EXPECT_FALSE(codeOf(*plainClass).lineNumbers.isLoaded());
      EXPECT_FALSE(codeOf(*plainClass).localVariables.isLoaded());
      if (readBetween) {
        for (auto* c : {plainClass.get(), passingClass.get()}) {
          codeOf(*c).lineNumbers.size();
          codeOf(*c).localVariables.size();
          codeOf(*c).localVariableTypes.size();
        }
      }
      bool plainOk = false;
      bool passingOk = false;
      const Bytes out = writeClass(*plainClass, &plainOk);
      const Bytes passingOut = writeClass(*passingClass, &passingOk);
      EXPECT_EQ(plainOk, k.written);
      EXPECT_EQ(passingOk, k.written);
      if (!k.written) continue;
      EXPECT_EQ(out, passingOut);
      if (k.expected.empty()) {
        EXPECT_EQ(out, bytes);
      }
      for (const auto& t : k.expected) {
        EXPECT_EQ(codeAttribute(out, t.first), t.second) << t.first;
      }
    }
  }
}

TEST(CodeWrite, BranchFieldsAreWrittenOnlyResolvedAndInCodeOrder) {
  struct Case {
    const char* name;
    // Label fields added to the decoded code's calculator, by position.
    std::vector<int32_t> fields;
    bool update;
    bool written;
  };
  const std::vector<Case> cases = {
      {"resolved, in code order", {1, 4}, true, true},
      {"never resolved", {1, 4}, false, false},
      {"out of code order", {4, 1}, true, false},
      {"overlapping", {1, 2}, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Seven nops and a return: fields at 1, 2 or 4 are inside the code.
    auto c = readClass(classWithCode({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB1}}));
    CodeBuffer& b = codeOf(*c).buffer;
    CodeVisitor nothing;
    ASSERT_TRUE(b.visit(nothing));
    const LabelId start = b.labelAt(0);
    ASSERT_NE(start, LabelId::Invalid);
    for (int32_t at : k.fields) b.calculator().addReference(at, 1, start, LabelRef::Short);
    if (k.update) {
      ASSERT_TRUE(b.update());
    }
    ClassBytesStream out;
    b.writeInChunks(out);
    EXPECT_EQ(!out.error, k.written);
    if (k.written) {
      // The length, then each field holding the offset from its instruction
      // (one byte before it) back to the start: 0 at 1, -3 at 4.
      const Bytes expected{0, 0, 0, 8, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFD, 0x00, 0xB1};
      EXPECT_EQ(out.bytes, expected);
    }
  }
}

// A table's offsets labelled in one call get the labels that labelling them
// one at a time, in table order, gives: offsets inside the code, past its
// end and past the dense offsets, and after a rewrite replaced the code (the
// offsets are then those of the code as read).
TEST(CodeTables, ATableLabelledInOneCallGetsTheLabelsOfOneOffsetAtATime) {
  struct Case {
    const char* name;
    Bytes entries;  // encoded entries, without their count
    u4 size;
    bool ranges;
    bool rewritten;
  };
  // Lines: offset, line. Locals: start, length, name, descriptor, slot.
  const Bytes locals{0, 1, 0, 3, 0, 6, 0, 5, 0, 3, 0, 0, 0, 5, 0,
                     6, 0, 5, 0, 2, 0, 4, 0, 0, 0, 6, 0, 5, 0, 1};
  const Case cases[] = {
      {"lines", {0, 3, 0, 7, 0, 0, 0, 8, 0, 3, 0, 9, 0, 4, 0, 10}, 4, false, false},
      {"locals, one ending at the code's end", locals, 10, true, false},
      {"past the code and past the dense offsets",
       {0, 2, 0, 40, 0, 6, 0, 5, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 6, 0, 5, 0, 4},
       10,
       true,
       false},
      {"after a rewrite moved every offset", locals, 10, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes bytes = classWithCode(CodeParts{{0x00, 0x00, 0x00, 0x00, 0xB1}});
    auto inOneClass = readClass(bytes);
    auto eachClass = readClass(bytes);
    if (k.rewritten) {
      // Offsets labelled before the visit, as a table's would be: after the
      // rewrite they answer with those labels, wherever the code moved them.
      for (CodeBuffer* b : {&codeOf(*inOneClass).buffer, &codeOf(*eachClass).buffer}) {
        b->newLabelAt(1);
        b->newLabelAt(4);
      }
      NopDoubler first, second;
      ASSERT_TRUE(codeOf(*inOneClass).visit(first, Code::Rewrite));
      ASSERT_TRUE(codeOf(*eachClass).visit(second, Code::Rewrite));
    }
    CodeBuffer& inOne = codeOf(*inOneClass).buffer;
    CodeBuffer& each = codeOf(*eachClass).buffer;
    const u4 count = static_cast<u4>(k.entries.size() / k.size);
    std::vector<u4> offsets;
    for (u4 i = 0; i < count; ++i) {
      const unsigned char* e = &k.entries[i * k.size];
      offsets.push_back(static_cast<u4>(e[0] << 8 | e[1]));
      if (k.ranges) {
        offsets.push_back(offsets.back() + static_cast<u4>(e[2] << 8 | e[3]));
      }
    }
    std::vector<int32_t> expected;
    for (u4 offset : offsets) {
      expected.push_back(each.newLabelAt(offset).id);
    }
    inOne.newLabelsAt(k.entries.data(), count, k.size, k.ranges);
    const size_t made = inOne.labelIdsInUse();
    EXPECT_EQ(made, each.labelIdsInUse());
    // Asked again one at a time: no label is new, each is the one expected
    // and stands where the other's does.
    for (size_t i = 0; i < offsets.size(); ++i) {
      const LabelId l = inOne.newLabelAt(offsets[i]);
      EXPECT_EQ(l.id, expected[i]) << "offset " << offsets[i];
      EXPECT_EQ(inOne.calculator().label(l), each.calculator().label(LabelId(expected[i])))
          << "offset " << offsets[i];
    }
    EXPECT_EQ(inOne.labelIdsInUse(), made);
  }
}

// Label ids past two bytes, made before the visit or by a visitor during
// it: each offset still answers with its own label, and the decoder still
// meets a label made ahead of it.
TEST(CodeVisit, LabelIdsPastTwoBytesStayWithTheirOffsets) {
  struct Labelling : Recorder {
    Labelling(CodeBuffer& b, size_t n) : Recorder(b, true), buffer(b), made(n) {}
    void nop() override {
      Recorder::nop();
      for (; made > 0; --made) {
        buffer.newLabel();
      }
      if (ahead == LabelId::Invalid) {
        ahead = buffer.newLabelAt(2);
      }
    }
    CodeBuffer& buffer;
    size_t made;
    LabelId ahead;
  };
  struct Case {
    const char* name;
    size_t before;  // ids made before the visit
    size_t during;  // ids made at the first instruction
    bool wide;      // the label at 2 gets an id past two bytes
  };
  const Case cases[] = {
      {"made before the visit", 0x10000, 0, true},
      {"made during the visit", 0, 0x10000, true},
      {"few", 3, 3, false},
  };
  const Calls calls{"begin", "label 0", "nop", "nop", "label 2", "nop", "methodReturn", "end"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = readClass(classWithCode({{0x00, 0x00, 0x00, 0xB1}}));
    CodeBuffer& buffer = codeOf(*c).buffer;
    for (size_t i = 0; i < k.before; ++i) {
      buffer.newLabel();
    }
    Labelling r(buffer, k.during);
    if (k.before != 0) {
      r.ahead = buffer.newLabelAt(2);
    }
    ASSERT_TRUE(codeOf(*c).visit(r, Code::AnalysisOnly));
    EXPECT_EQ(r.calls, calls);
    EXPECT_EQ(r.ahead.id > 0xFFFF, k.wide);
    EXPECT_EQ(buffer.labelAt(2), r.ahead);
    EXPECT_EQ(buffer.newLabelAt(2), r.ahead);
    const LabelId start = buffer.labelAt(0);
    EXPECT_NE(start, r.ahead);
    EXPECT_EQ(buffer.calculator().label(start), 0);
    EXPECT_EQ(buffer.labelAt(1), LabelId::Invalid);
    EXPECT_EQ(buffer.calculator().label(r.ahead), 2);
  }
}

// A rewrite may place labels of any id (a visitor's own, negative or past
// two bytes): after the draft replaces the code, each position answers
// with the label placed there.
TEST(CodeWrite, LabelsOfAnyIdAreFoundAtTheirPositionsAfterTheRewrite) {
  struct Placing : CodeVisitor {
    explicit Placing(std::vector<LabelId> l) : labels(std::move(l)) {}
    void nop() override {
      CodeVisitor::nop();
      if (next < labels.size()) {
        Frame none(false);
        CodeVisitor::label(labels[next++], none);
      }
      CodeVisitor::nop();
    }
    std::vector<LabelId> labels;
    size_t next = 0;
  };
  const std::vector<std::vector<LabelId>> cases = {
      {LabelId(-7), LabelId(0x12345)},
      {LabelId(0x12345), LabelId(-7)},
      {LabelId(0x10000), LabelId(0xFFFE)},
  };
  for (const std::vector<LabelId>& ids : cases) {
    SCOPED_TRACE(ids[0].id);
    auto c = readClass(classWithCode({{0x00, 0x00, 0xB1}}));
    CodeBuffer& buffer = codeOf(*c).buffer;
    Placing p(ids);
    ASSERT_TRUE(codeOf(*c).visit(p, Code::Rewrite));
    // nop, label, nop (doubled twice), then the return at 4.
    EXPECT_EQ(buffer.labelAt(1), ids[0]);
    EXPECT_EQ(buffer.labelAt(3), ids[1]);
    EXPECT_EQ(buffer.labelAt(0).id, 1);
    EXPECT_EQ(buffer.labelAt(2), LabelId::Invalid);
    EXPECT_EQ(buffer.calculator().label(ids[0]), 1);
    EXPECT_EQ(buffer.calculator().label(ids[1]), 3);
    EXPECT_EQ(writeClass(*c), classWithCode({{0x00, 0x00, 0x00, 0x00, 0xB1}}));
  }
}

// Labels placed at one position: one is bound to it and the others stand
// for it, whatever their ids (the code's own, a visitor's own, negative).
// Each answers the position, and a label never placed answers none.
TEST(CodeWrite, EveryLabelPlacedAtOnePositionAnswersIt) {
  struct Placing : CodeVisitor {
    explicit Placing(std::vector<LabelId> l) : labels(std::move(l)) {}
    void nop() override {
      CodeVisitor::nop();
      if (!placed) {
        placed = true;
        Frame none(false);
        for (const LabelId& l : labels) CodeVisitor::label(l, none);
      }
    }
    std::vector<LabelId> labels;
    bool placed = false;
  };
  struct Case {
    const char* name;
    std::vector<int32_t> ids;  // 0: an id the code hands out
  };
  const Case cases[] = {
      {"the code's own ids", {0, 0, 0}},
      {"a visitor's own ids", {-7, 0x12345}},
      {"the first of id -1", {-1, -7, 0}},
      {"the code's own after a visitor's", {0x12345, 0}},
      {"a visitor's own after the code's", {0, -1, 0x7FFFFFFF}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = readClass(classWithCode({{0x00, 0x00, 0xB1}}));
    CodeBuffer& buffer = codeOf(*c).buffer;
    std::vector<LabelId> ids;
    for (int32_t id : k.ids) ids.push_back(id == 0 ? buffer.newLabel() : LabelId(id));
    const LabelId never = buffer.newLabel();
    Placing p(ids);
    ASSERT_TRUE(codeOf(*c).visit(p, Code::Rewrite));
    // One of them is bound to the position (which one is the rewrite's
    // choice); the others stand for it.
    EXPECT_NE(std::find(ids.begin(), ids.end(), buffer.labelAt(1)), ids.end());
    for (const LabelId& l : ids) {
      SCOPED_TRACE(l.id);
      EXPECT_TRUE(buffer.placed(l));
      EXPECT_EQ(buffer.toBc(l), 1);
      EXPECT_EQ(buffer.position(l), 1);
    }
    EXPECT_FALSE(buffer.placed(never));
    EXPECT_EQ(buffer.toBc(never), 0xFFFF);
    EXPECT_EQ(buffer.position(never), -1);
    EXPECT_EQ(writeClass(*c), classWithCode({{0x00, 0x00, 0xB1}}));
  }
}
