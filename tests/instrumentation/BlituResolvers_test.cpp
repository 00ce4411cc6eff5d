// The inserted-code resolvers and the instruction fixer: on methods built to
// show one inserted shape each, and on javac fixtures and java.base classes
// rewritten by the capture engine's chain, where the index computed on the
// rewritten bytes must be the instruction's index in the original bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "BlituChainSupport.h"
#include "BlituTestSupport.h"
#include "classfile/Opcodes.h"
#include "classfile/support/JdkClasses.h"
#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "instrumentation/blitu/BLITUInstructionCounter.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "instrumentation/blitu/MethodInsnFixer.h"

namespace {

namespace Op = RUD::Opcodes;
using blitu_test::Bytes;
using blitu_test::ParsedClass;

const std::string kLtf = "com/dunmere/lorvik/agent/a/zor/f/v2/LTF";
const std::string kHooks = "com/dunmere/lorvik/agent/a/zor/N";
const RUD::u2 kStatic = RUD::MethodModifiers::Public | RUD::MethodModifiers::Static;

// Each instruction as the walk reported it: position, opcode, own or not.
struct Step {
  long position;
  unsigned char opcode;
  bool own;
};

class StepRecorder : public BLITUInstructionHandler {
 public:
  explicit StepRecorder(const unsigned char* base) : base_(base) {}
  bool processInstruction(unsigned char op, const unsigned char* code, unsigned short) override {
    steps.push_back({static_cast<long>(code - base_), op, true});
    return true;
  }
  bool skippedInstruction(unsigned char op, const unsigned char* code, unsigned short) override {
    steps.push_back({static_cast<long>(code - base_), op, false});
    return true;
  }
  std::vector<Step> steps;

 private:
  const unsigned char* base_;
};

std::vector<Step> walkSteps(const BLITUMethodCode& view,
                            signed char mode = BLITUInstructionWalker::SKIP_NONE) {
  StepRecorder r(view.code);
  EXPECT_TRUE(BLITUInstructionWalker::walk(&r, view, mode));
  return r.steps;
}

std::string ownFlags(const std::vector<Step>& steps) {
  std::string s;
  for (const Step& st : steps) s += st.own ? 'o' : 'x';
  return s;
}

// The prologue the chain writes for a tracked method, by hand: context
// hash and call, frame id and stack call, position store, array call and
// store, and (with runtime dispatch) the frame-slot dispatch call.
void prologue(RUD::CodeVisitor& w, bool dispatch) {
  w.loadConstant(RUD::Java::Long(0x1234567890LL));
  w.invoke(Op::invokestatic, w.methodRef(kLtf, "uctx", "(J)V"));
  w.loadConstant(RUD::Java::Int(77));
  w.invoke(Op::invokestatic, w.methodRef(kLtf, "nSPAR", "(I)I"));
  w.storeLocal(RUD::Java::Int::TYPE, 1);
  w.invoke(Op::invokestatic, w.methodRef(kLtf, "gIS", "()[I"));
  w.storeLocal(RUD::Java::ConstObjectType::TYPE, 2);
  if (dispatch)
    w.invoke(Op::invokestatic, w.methodRef("com/dunmere/lorvik/agent/a/zor/f/LmInst$0", "$dm77", "()V"));
}

Bytes handBuilt(const std::function<void(RUD::CodeVisitor&)>& body) {
  return visitor_test::buildClass(
      52, "test/B", "java/lang/Object",
      {{"m", "(Ljava/lang/Throwable;)V", kStatic, 4, 4, [&](RUD::CodeVisitor& w, RUD::Code&) { body(w); }}});
}

using BlituResolversTest = blitu_test::RozSettingsTest;

}  // namespace

TEST_F(BlituResolversTest, PrologueWithAndWithoutDispatchThenReturn) {
  for (bool dispatch : {true, false}) {
    Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
      prologue(w, dispatch);
      w.nop();
      w.loadLocal(RUD::Java::Int::TYPE, 1);
      w.invoke(Op::invokestatic, w.methodRef(kLtf, "pctx", "(I)V"));
      w.methodReturn(RUD::Java::Void::TYPE);
    });
    ParsedClass pc(bytes);
    ASSERT_TRUE(pc.ok());
    const std::string prologueFlags(dispatch ? 8 : 7, 'x');
    // The resolver ends the prologue at the array store unless a dispatch
    // call follows; what the configuration says plays no part here.
    EXPECT_EQ(ownFlags(walkSteps(pc.view(pc.code("m"), true, !dispatch))), prologueFlags + "oxxo")
        << dispatch;
    // Without a registered frame the method counts as not instrumented.
    EXPECT_EQ(ownFlags(walkSteps(pc.view(pc.code("m"), false))), std::string(prologueFlags.size() + 4, 'o'));
  }
}

TEST_F(BlituResolversTest, CounterSequenceIsInsertedAndCatchSiteIsOwn) {
  Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
    prologue(w, false);
    // call-site counter, then the call
    w.loadLocal(RUD::Java::ConstObjectType::TYPE, 2);
    w.loadLocal(RUD::Java::Int::TYPE, 1);
    w.loadConstant(RUD::Java::Int(3));
    w.arrayStore(RUD::Java::Int::TYPE);
    w.invoke(Op::invokestatic, w.methodRef("test/B", "x", "()V"));
    // a catch site: dup, position, hook call
    w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
    w.stackManipulation(Op::dup);
    w.loadLocal(RUD::Java::Int::TYPE, 1);
    w.invoke(Op::invokestatic, w.methodRef(kHooks, "CHhFL", "(Ljava/lang/Throwable;I)V"));
    w.stackManipulation(Op::pop);
    w.methodReturn(RUD::Java::Void::TYPE);
  });
  ParsedClass pc(bytes);
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(ownFlags(walkSteps(pc.view(pc.code("m"), true, true))),
            std::string(7, 'x') + "xxxx" + "o" + "ooooo" + "o");
}

TEST_F(BlituResolversTest, GuardedBlockIsSkippedByItsBranchOffset) {
  struct Case {
    int nopsAfterIfeq;  // the branch offset is this + 3
    int branchOffset;
  };
  // Offset 40: every instruction starting less than 40 bytes after the start
  // of the ifeq (the ifeq included) is inserted, and the branch's target is
  // the method's own again; offset 0x0180 (bytes 0x01 0x80) is 384, not a
  // negative one.
  for (const Case& k : {Case{37, 40}, Case{381, 384}}) {
    Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
      prologue(w, false);
      w.getField(w.fieldRef("com/dunmere/lorvik/agent/a/zor/f/AODI2$0", "_$$_YX_Inst0", "Z"), true);
      RUD::LabelId target = w.newLabel();
      w.conditionalJump(Op::ifeq, target);
      for (int i = 0; i < k.nopsAfterIfeq; ++i) w.nop();
      RUD::Frame none = RUD::Frame::Invalid;
      w.label(target, none);
      for (int i = 0; i < 6; ++i) w.nop();
      w.methodReturn(RUD::Java::Void::TYPE);
    });
    ParsedClass pc(bytes);
    ASSERT_TRUE(pc.ok());
    const Code* code = pc.code("m");
    std::vector<Step> steps = walkSteps(pc.view(code, true, true));
    long ifeqAt = -1;
    for (const Step& s : steps) {
      if (s.opcode == Op::ifeq) ifeqAt = s.position;
    }
    ASSERT_GT(ifeqAt, 0);
    ASSERT_EQ(code->code[ifeqAt + 1], k.nopsAfterIfeq + 3 > 255 ? 0x01 : 0x00);
    for (const Step& s : steps) {
      if (s.position < ifeqAt - 3) continue;  // the prologue
      const bool inserted = s.position < ifeqAt + k.branchOffset;
      EXPECT_EQ(s.own, !inserted) << "at " << s.position << " (ifeq at " << ifeqAt << ")";
    }
  }
}

// A method the capture engine tracks without a frame (a small framework
// method that stores nothing, say) holds no prologue, but a feature's hook
// at its entry still sits behind its guard: the hook's call is located at
// the instruction it stands in front of, as in a method with a frame.
TEST_F(BlituResolversTest, AGuardedHookInAMethodWithoutAFrameIsInsertedCode) {
  Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
    w.getField(w.fieldRef("com/dunmere/lorvik/agent/a/zor/f/AODI2$0", "_$$_X_Inst0", "Z"), true);
    RUD::LabelId skip = w.newLabel();
    w.conditionalJump(Op::ifeq, skip);
    w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
    w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
    w.loadConstant(RUD::Java::Int(40000));
    w.invoke(Op::invokestatic, w.methodRef("com/dunmere/lorvik/agent/a/zor/XMH", "log",
                                           "(Ljava/lang/Object;Ljava/lang/Throwable;I)Ljava/lang/String;"));
    w.stackManipulation(Op::pop);
    RUD::Frame none = RUD::Frame::Invalid;
    w.label(skip, none);
    w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
    w.stackManipulation(Op::pop);
    w.methodReturn(RUD::Java::Void::TYPE);
  });
  ParsedClass pc(bytes);
  ASSERT_TRUE(pc.ok());
  const BLITUMethodCode view = pc.view(pc.code("m"), false);
  const std::vector<Step> steps = walkSteps(view);
  // The guard, its ifeq and the hook's block up to its last instruction.
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(ownFlags(steps).substr(0, 7), "xxxxxxx");
  // The position of the hook's call in the method's own instructions, by
  // the counter and then the fixer, as a hit's location is computed.
  long call = -1;
  for (const Step& s : steps) {
    if (s.opcode == Op::invokestatic) call = s.position;
  }
  ASSERT_GT(call, 0);
  BLITUInstructionCounter counter(-1, call);
  ASSERT_TRUE(BLITUInstructionWalker::walk(&counter, view, BLITUInstructionWalker::SKIP_NONE));
  EXPECT_EQ(counter.getInstructionIndex(), 0);
  MethodInsnFixer fixer(view, counter.getInstructionIndex());
  EXPECT_EQ(fixer.analyze(), 0) << "the instruction the hook stands in front of";
}

// The guard's ifeq jumps to the first instruction after the hook's block,
// and the JVM counts a branch offset from the branch's own opcode: the
// instructions behind the block are the method's own, whatever their
// length, and each own instruction keeps the index it has in the method
// without the hook, with or without a frame of the engine's.
TEST_F(BlituResolversTest, OwnInstructionsAfterAGuardedHookKeepTheirIndexes) {
  using Emit = std::function<void(RUD::CodeVisitor&)>;
  struct Case {
    const char* name;
    Emit before;  // own code in front of the hook
    int ownBefore;
    Emit after;  // own code behind it, up to the return
    int ownAfter;
  };
  const Emit none = [](RUD::CodeVisitor&) {};
  const Case cases[] = {
      {"a one-byte first instruction", none, 0,
       [](RUD::CodeVisitor& w) {
         w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);  // aload_0
         w.stackManipulation(Op::pop);
         w.methodReturn(RUD::Java::Void::TYPE);
       },
       3},
      {"a two-byte first instruction", none, 0,
       [](RUD::CodeVisitor& w) {
         w.loadConstant(RUD::Java::Int(100));  // bipush
         w.stackManipulation(Op::pop);
         w.methodReturn(RUD::Java::Void::TYPE);
       },
       3},
      {"a three-byte first instruction", none, 0,
       [](RUD::CodeVisitor& w) {
         w.loadConstant(RUD::Java::Int(1000));  // sipush
         w.stackManipulation(Op::pop);
         w.methodReturn(RUD::Java::Void::TYPE);
       },
       3},
      {"a hook in the middle",
       [](RUD::CodeVisitor& w) {
         w.nop();
         w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
         w.stackManipulation(Op::pop);
       },
       3,
       [](RUD::CodeVisitor& w) {
         w.loadConstant(RUD::Java::Int(1));  // iconst_1
         w.stackManipulation(Op::pop);
         w.nop();
         w.methodReturn(RUD::Java::Void::TYPE);
       },
       4},
  };
  const int kHookLength = 2 + 5;  // getstatic, ifeq and the block
  for (const Case& k : cases) {
    for (bool framed : {true, false}) {
      Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
        if (framed) prologue(w, false);
        k.before(w);
        w.getField(w.fieldRef("com/dunmere/lorvik/agent/a/zor/f/AODI2$0", "_$$_X_Inst0", "Z"), true);
        RUD::LabelId skip = w.newLabel();
        w.conditionalJump(Op::ifeq, skip);
        w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
        w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
        w.loadConstant(RUD::Java::Int(40000));
        w.invoke(Op::invokestatic,
                 w.methodRef("com/dunmere/lorvik/agent/a/zor/XMH", "log",
                             "(Ljava/lang/Object;Ljava/lang/Throwable;I)Ljava/lang/String;"));
        w.stackManipulation(Op::pop);
        RUD::Frame noFrame = RUD::Frame::Invalid;
        w.label(skip, noFrame);
        k.after(w);
      });
      ParsedClass pc(bytes);
      ASSERT_TRUE(pc.ok()) << k.name;
      const BLITUMethodCode view = pc.view(pc.code("m"), framed, true);
      const std::vector<Step> steps = walkSteps(view);
      const std::string expected = std::string(framed ? 7 : 0, 'x') + std::string(k.ownBefore, 'o') +
                                   std::string(kHookLength, 'x') + std::string(k.ownAfter, 'o');
      EXPECT_EQ(ownFlags(steps), expected) << k.name << (framed ? ", with a frame" : ", without a frame");
      // Each own instruction's location turned into its index, as a hit's
      // location is: counter, then fixer.
      int ordinal = 0;
      for (size_t i = 0; i < steps.size() && i < expected.size(); ++i) {
        if (expected[i] != 'o') continue;
        BLITUInstructionCounter counter(-1, steps[i].position);
        ASSERT_TRUE(BLITUInstructionWalker::walk(&counter, view, BLITUInstructionWalker::SKIP_NONE));
        MethodInsnFixer fixer(view, counter.getInstructionIndex());
        EXPECT_EQ(fixer.analyze(), ordinal)
            << k.name << (framed ? ", with a frame" : ", without a frame") << ", at " << steps[i].position;
        ++ordinal;
      }
      EXPECT_EQ(ordinal, k.ownBefore + k.ownAfter);
    }
  }
}

TEST_F(BlituResolversTest, ForeignCodeBeforeThePrologueIsInserted) {
  Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
    w.invoke(Op::invokestatic, w.methodRef("other/Agent", "enter", "()V"));
    w.loadConstant(RUD::Java::Int(9));
    w.stackManipulation(Op::pop);
    prologue(w, false);
    w.nop();
    w.methodReturn(RUD::Java::Void::TYPE);
  });
  ParsedClass pc(bytes);
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(ownFlags(walkSteps(pc.view(pc.code("m"), true, true))), "xxx" + std::string(7, 'x') + "oo");
  // The foreign resolver alone: nothing of the prologue is recognised.
  EXPECT_EQ(ownFlags(walkSteps(pc.view(pc.code("m"), true, true), BLITUInstructionWalker::SKIP_INSERTED)),
            "xxx" + std::string(7 + 2, 'o'));
}

TEST_F(BlituResolversTest, WithTheEngineOffInsertedInstructionsCount) {
  Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
    prologue(w, false);
    w.nop();
    w.methodReturn(RUD::Java::Void::TYPE);
  });
  ParsedClass pc(bytes);
  ASSERT_TRUE(pc.ok());
  BLITUMethodCode view = pc.view(pc.code("m"), true, true);
  BLITUInstructionCounter on;
  ASSERT_TRUE(BLITUInstructionWalker::walk(&on, view, BLITUInstructionWalker::SKIP_NONE));
  EXPECT_EQ(on.getInstructionIndex(), 2);
  GlobalSettings::instance().loadSettings({{"kavrin.quenta.roz", "false"}}, GlobalSettings::PROPERTIES_LEVEL);
  ASSERT_FALSE(GlobalSettings::find<bool>(Roz::ENABLED));
  BLITUInstructionCounter off;
  ASSERT_TRUE(BLITUInstructionWalker::walk(&off, view, BLITUInstructionWalker::SKIP_NONE));
  EXPECT_EQ(off.getInstructionIndex(), 9);
}

TEST_F(BlituResolversTest, FixerRemovesThrowAndCatchSitesAndWhatFrameCallsHandOn) {
  // own: 0 nop, 1 aload_0, [dup, EHh], 2 athrow? -- one straight line:
  // nop; aload_0; dup; EHh; pop; aload_0; dup; iload_1; CHhFL; pop; gCF; istore_3; nop; return
  Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) {
    w.nop();
    w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
    w.stackManipulation(Op::dup);
    w.invoke(Op::invokestatic, w.methodRef(kHooks, "EHh", "(Ljava/lang/Throwable;)V"));
    w.stackManipulation(Op::pop);
    w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
    w.stackManipulation(Op::dup);
    w.loadLocal(RUD::Java::Int::TYPE, 1);
    w.invoke(Op::invokestatic, w.methodRef(kHooks, "CHhFL", "(Ljava/lang/Throwable;I)V"));
    w.stackManipulation(Op::pop);
    w.invoke(Op::invokestatic, w.methodRef(kLtf, "gCF", "()I"));
    w.storeLocal(RUD::Java::Int::TYPE, 3);
    w.nop();
    w.methodReturn(RUD::Java::Void::TYPE);
  });
  ParsedClass pc(bytes);
  ASSERT_TRUE(pc.ok());
  const BLITUMethodCode view = pc.view(pc.code("m"), false);
  // Walk index -> index before instrumentation, for the method's own ones.
  struct Case {
    int walkIndex;
    int fixed;
  };
  for (const Case& k :
       {Case{0, 0}, Case{1, 1}, Case{4, 2}, Case{5, 3}, Case{9, 4}, Case{12, 5}, Case{13, 6}}) {
    MethodInsnFixer fixer(view, k.walkIndex);
    EXPECT_EQ(fixer.analyze(), k.fixed) << k.walkIndex;
  }
  MethodInsnFixer whole(view, 0xFFFF);
  EXPECT_EQ(whole.analyze(), 7);
  EXPECT_EQ(whole.convertBytecodeToInstructions(9), 4);
  EXPECT_EQ(whole.readOwnerFromConstantPool(0), "");
  EXPECT_EQ(whole.readMethodFromConstantPool(70000), "");
}

TEST_F(BlituResolversTest, FixerWithoutAPoolGivesMinusOne) {
  Bytes bytes = handBuilt([&](RUD::CodeVisitor& w) { w.methodReturn(RUD::Java::Void::TYPE); });
  ParsedClass pc(bytes);
  BLITUMethodCode view = pc.view(pc.code("m"), false);
  view.pool = nullptr;
  MethodInsnFixer fixer(view, 0);
  EXPECT_EQ(fixer.analyze(), -1);
}

namespace {

// The fixer's delegate: the method's own instructions as they reach it.
class OwnCollector : public BLITUInstructionHandler {
 public:
  explicit OwnCollector(const unsigned char* base) : base_(base) {}
  bool processInstruction(unsigned char op, const unsigned char* code, unsigned short) override {
    own.push_back({static_cast<long>(code - base_), op, true});
    return true;
  }
  void skipInstructionInRetrospect(unsigned int n) override {
    for (unsigned i = 0; i < n && !own.empty(); ++i) own.pop_back();
  }
  std::vector<Step> own;

 private:
  const unsigned char* base_;
};

// The writer may pick the wide forms of constant loads and jumps, and the
// chain moves the method's locals up by the ones it adds: loads and stores
// compare by kind.
unsigned char normalized(unsigned char op) {
  if (op >= Op::iload_0 && op <= Op::aload_3)
    return static_cast<unsigned char>(Op::iload + (op - Op::iload_0) / 4);
  if (op >= Op::istore_0 && op <= Op::astore_3) {
    return static_cast<unsigned char>(Op::istore + (op - Op::istore_0) / 4);
  }
  if (op == Op::ldc_w) return Op::ldc;
  if (op == Op::goto_w) return Op::goto_;
  if (op == Op::jsr_w) return Op::jsr;
  return op;
}

// "" when every own instruction of every method keeps its index; else the
// first differences.
std::string compareIndexes(const Bytes& original, const blitu_test::ChainRewrite& rewritten,
                           const std::function<bool(const std::string&)>& skipMethod, int* checked) {
  ParsedClass before(original);
  ParsedClass after(rewritten.bytes);
  if (!before.ok() || !after.ok()) return "unparsable class";
  std::string failures;
  for (const auto& m : before.file().methods) {
    const std::string key = before.name(*m) + before.desc(*m);
    const Code* oldCode = before.code(*m);
    if (oldCode == nullptr || skipMethod(key)) continue;
    const Code* newCode = after.code(before.name(*m), before.desc(*m));
    if (newCode == nullptr) return key + ": no code after the rewrite";
    std::vector<unsigned char> expected;
    for (const Step& s : walkSteps(before.view(oldCode, false), BLITUInstructionWalker::SKIP_ALL)) {
      expected.push_back(normalized(s.opcode));
    }
    const BLITUMethodCode view = after.view(newCode, rewritten.frames.at(key) > 0);
    OwnCollector collector(view.code);
    MethodInsnFixer filter(view, &collector);
    if (filter.analyze() < 0) return key + ": the fixer's walk failed";
    std::vector<unsigned char> got;
    for (const Step& s : collector.own) got.push_back(normalized(s.opcode));
    if (got != expected) {
      size_t first = 0;
      while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
      failures += key + ": " + std::to_string(got.size()) + " own instructions, " +
                  std::to_string(expected.size()) + " expected, first difference at " +
                  std::to_string(first) +
                  (first < got.size() && first < expected.size()
                       ? " (" + std::to_string(got[first]) + " for " + std::to_string(expected[first]) + ")"
                       : std::string()) +
                  "\n";
      continue;
    }
    // One fixer per method: its pool is read once, each index converted
    // over it.
    MethodInsnFixer fixer(view, 0);
    if (fixer.analyze() != 0) return key + ": the fixer's first conversion";
    for (size_t k = 0; k < collector.own.size(); ++k) {
      BLITUInstructionCounter counter(-1, collector.own[k].position);
      if (!BLITUInstructionWalker::walk(&counter, view, BLITUInstructionWalker::SKIP_NONE))
        return key + ": walk";
      const int index = fixer.convertBytecodeToInstructions(counter.getInstructionIndex());
      ++*checked;
      if (index != static_cast<int>(k)) {
        failures += key + ": instruction " + std::to_string(k) + " at " +
                    std::to_string(collector.own[k].position) + " got " + std::to_string(index) + "\n";
        break;
      }
    }
  }
  return failures;
}

Bytes readBytes(const std::string& path) {
  Bytes bytes;
  EXPECT_TRUE(ClassFiles::readFile(path, bytes)) << path;
  return bytes;
}

}  // namespace

TEST_F(BlituResolversTest, IndexesOfJavacFixturesSurviveTheChain) {
  for (bool dispatch : {false, true}) {
    for (bool user : {true, false}) {
      blitu_test::prepareChainRewrites(dispatch);
      const Bytes original = readBytes(std::string(OSTREL_BLITU_CLASSES) + "/ostrel/blitu/Shapes.class");
      blitu_test::ChainRewrite rewritten = blitu_test::rewriteWithChain(original, user);
      ASSERT_TRUE(rewritten.ok);
      if (user) {
        // The tracked method's prologue, with and without the dispatch call.
        const std::string calls = "calls(Ljava/lang/String;)I";
        ASSERT_GT(rewritten.frames.at(calls), 0) << "the fixture's tracked method";
        ParsedClass after(rewritten.bytes);
        std::vector<Step> steps = walkSteps(after.view(after.code("calls"), true));
        ASSERT_GT(steps.size(), 9u);
        EXPECT_EQ(ownFlags(steps).substr(0, 9),
                  std::string(dispatch ? 8 : 7, 'x') + std::string(dispatch ? 1 : 2, 'o'));
      }
      int checked = 0;
      EXPECT_EQ(compareIndexes(
                    original, rewritten, [](const std::string&) { return false; }, &checked),
                "")
          << "dispatch " << dispatch << ", user class " << user;
      EXPECT_GT(checked, 200);
    }
  }
}

TEST_F(BlituResolversTest, IndexesOfJavaBaseClassesSurviveTheChain) {
  std::string error;
  const std::string dir = ClassFiles::extractImage(
      OSTREL_JDK17_HOME, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  ASSERT_FALSE(dir.empty()) << error;
  // A sample the resolvers cover: collections, text, regex, concurrency,
  // I/O; not Throwable or Thread, whose constructors keep inserted stamps.
  const char* const classes[] = {
      "java/util/ArrayList",
      "java/util/HashMap",
      "java/util/TreeMap",
      "java/lang/String",
      "java/lang/Integer",
      "java/util/regex/Pattern",
      "java/util/concurrent/ConcurrentHashMap",
      "java/io/BufferedReader",
      "java/util/Formatter",
      "java/lang/invoke/MethodHandles$Lookup",
      "java/util/stream/ReferencePipeline",
  };
  blitu_test::prepareChainRewrites(true);
  int checked = 0;
#ifdef OSTREL_SANITIZED
  // About 20 times slower there: a third of the sample still covers every
  // inserted shape.
  const size_t stride = 3;
  const int atLeast = 3000;
#else
  const size_t stride = 1;
  const int atLeast = 10000;
#endif
  for (size_t i = 0; i < sizeof classes / sizeof classes[0]; i += stride) {
    const char* name = classes[i];
    const Bytes original = readBytes(dir + "/java.base/" + name + ".class");
    ASSERT_FALSE(original.empty()) << name;
    for (bool user : {true, false}) {
      blitu_test::ChainRewrite rewritten = blitu_test::rewriteWithChain(original, user);
      ASSERT_TRUE(rewritten.ok) << name;
      EXPECT_EQ(compareIndexes(
                    original, rewritten, [](const std::string&) { return false; }, &checked),
                "")
          << name << (user ? " as a user class" : " as another class");
    }
  }
  EXPECT_GT(checked, atLeast);
}
