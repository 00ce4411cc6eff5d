// Branch offsets: the calculator against a naive re-layout of synthetic code,
// and the code buffer's update and chunked writing read back by the decoder.
#include <gtest/gtest.h>

#include <random>

#include "classfile/Class.h"

using namespace RUD;

namespace {

// One instruction of a synthetic draft.
struct Insn {
  enum Kind { Filler, Goto, Cond, Table, Lookup } kind;
  int size = 0;              // Filler: its number of nop bytes
  std::vector<int> targets;  // instruction indices; switches: default first
};

struct Layout {
  std::vector<int32_t> pos;  // per instruction, then the end
  int32_t length = 0;
};

int32_t switchBody(const Insn& i) {
  int k = static_cast<int>(i.targets.size()) - 1;
  return i.kind == Insn::Table ? 12 + 4 * k : 8 + 8 * k;
}

// Lays the code out from scratch, with the given gotos 5 bytes long and the
// given conditionals 8 (the opposite condition, then a goto_w).
Layout layOut(const std::vector<Insn>& code, const std::vector<bool>& widened) {
  Layout l;
  int32_t p = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    l.pos.push_back(p);
    const Insn& in = code[i];
    switch (in.kind) {
      case Insn::Filler:
        p += in.size;
        break;
      case Insn::Goto:
        p += widened[i] ? 5 : 3;
        break;
      case Insn::Cond:
        p += widened[i] ? 8 : 3;
        break;
      default:
        p += 1 + LabelsRefCalculator::padding(p + 1) + switchBody(in);
        break;
    }
  }
  l.pos.push_back(p);
  l.length = p;
  return l;
}

struct Draft {
  std::vector<unsigned char> bytes;
  std::map<LabelId, u2> labels;
  std::vector<size_t> refOf;  // per reference: its instruction
};

void put(std::vector<unsigned char>& b, size_t at, uint32_t v, int n) {
  for (int k = 0; k < n; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * (n - 1 - k)));
}

// Writes the draft and records its references as the code writer does:
// every field holds its target's draft position (here in its first two
// bytes; the writer fills all four of a switch field, which nothing reads).
Draft record(const std::vector<Insn>& code, LabelsRefCalculator& calc,
             LabelRef::Type conditional = LabelRef::Short) {
  Layout l = layOut(code, std::vector<bool>(code.size(), false));
  Draft d;
  d.bytes.assign(static_cast<size_t>(l.length), 0);
  calc.clear();
  for (size_t i = 0; i <= code.size(); ++i) {
    LabelId label(static_cast<int32_t>(i + 1));
    calc.addLabel(label, l.pos[i]);
    d.labels[label] = static_cast<u2>(l.pos[i]);
  }
  auto ref = [&](size_t i, int32_t field, int target, LabelRef::Type type) {
    calc.addReference(field, field - l.pos[i], LabelId(target + 1), type);
    put(d.bytes, static_cast<size_t>(field), static_cast<u2>(l.pos[target]), 2);
    d.refOf.push_back(i);
  };
  for (size_t i = 0; i < code.size(); ++i) {
    const Insn& in = code[i];
    size_t at = static_cast<size_t>(l.pos[i]);
    if (in.kind == Insn::Goto || in.kind == Insn::Cond) {
      d.bytes[at] = in.kind == Insn::Goto ? Opcodes::goto_ : Opcodes::ifeq;
      ref(i, l.pos[i] + 1, in.targets[0], in.kind == Insn::Goto ? LabelRef::Widenable : conditional);
    } else if (in.kind == Insn::Table || in.kind == Insn::Lookup) {
      d.bytes[at] = in.kind == Insn::Table ? Opcodes::tableswitch : Opcodes::lookupswitch;
      calc.addSwitch(l.pos[i] + 1);
      d.refOf.push_back(i);
      int32_t f = l.pos[i] + 1 + LabelsRefCalculator::padding(l.pos[i] + 1);
      int k = static_cast<int>(in.targets.size()) - 1;
      ref(i, f, in.targets[0], LabelRef::Long);
      if (in.kind == Insn::Table) {
        put(d.bytes, static_cast<size_t>(f + 4), 100, 4);
        put(d.bytes, static_cast<size_t>(f + 8), static_cast<uint32_t>(100 + k - 1), 4);
        for (int t = 0; t < k; ++t) ref(i, f + 12 + 4 * t, in.targets[t + 1], LabelRef::Long);
      } else {
        put(d.bytes, static_cast<size_t>(f + 4), static_cast<uint32_t>(k), 4);
        for (int t = 0; t < k; ++t) {
          put(d.bytes, static_cast<size_t>(f + 8 + 8 * t), static_cast<uint32_t>(7 * t), 4);
          ref(i, f + 12 + 8 * t, in.targets[t + 1], LabelRef::Long);
        }
      }
    }
  }
  return d;
}

std::vector<bool> widenedGotos(const std::vector<Insn>& code, const LabelsRefCalculator& calc,
                               const Draft& d) {
  std::vector<bool> w(code.size(), false);
  const LabelRefs& refs = calc.references();
  for (size_t r = 0; r < refs.size(); ++r) {
    if (refs[r].type == LabelRef::Widened || refs[r].type == LabelRef::Inverted) w[d.refOf[r]] = true;
  }
  return w;
}

// Random code: fillers that make methods of up to ~150 KiB, gotos anywhere,
// conditionals mostly to near instructions, and small switches.
std::vector<Insn> randomCode(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(2, 40);
  int n = count(rng);
  std::vector<Insn> code(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Insn& in = code[static_cast<size_t>(i)];
    int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    auto any = [&] { return std::uniform_int_distribution<int>(0, n)(rng); };
    auto near = [&] { return std::max(0, std::min(n, i + std::uniform_int_distribution<int>(-2, 2)(rng))); };
    if (kind <= 2) {
      in.kind = Insn::Filler;
      in.size = std::uniform_int_distribution<int>(1, 9000)(rng);
    } else if (kind <= 5) {
      in.kind = Insn::Goto;
      in.targets = {any()};
    } else if (kind <= 7) {
      in.kind = Insn::Cond;
      in.targets = {std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? any() : near()};
    } else {
      in.kind = kind == 8 ? Insn::Table : Insn::Lookup;
      int k = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int t = 0; t <= k; ++t) in.targets.push_back(any());
    }
  }
  return code;
}

// Every field reaches its target in the re-laid-out code.
void expectResolved(const std::vector<Insn>& code, const LabelsRefCalculator& calc, const Draft& d,
                    const Layout& l, const std::string& what) {
  for (size_t i = 0; i <= code.size(); ++i) {
    ASSERT_EQ(calc.label(LabelId(static_cast<int32_t>(i + 1))), l.pos[i]) << what << " label " << i;
  }
  const LabelRefs& refs = calc.references();
  for (size_t r = 0; r < refs.size(); ++r) {
    if (refs[r].type == LabelRef::SwitchPadding) {
      int32_t p = l.pos[d.refOf[r]] + 1;
      EXPECT_EQ(calc.finalPadding(r), LabelsRefCalculator::padding(p)) << what;
      continue;
    }
    int32_t target = l.pos[static_cast<size_t>(refs[r].target.id - 1)];
    // An inverted branch's offset is the goto_w's, 3 bytes on.
    int32_t from = l.pos[d.refOf[r]] + (refs[r].type == LabelRef::Inverted ? 3 : 0);
    EXPECT_EQ(refs[r].value, target - from) << what << " reference " << r;
  }
}

}  // namespace

TEST(BranchOffsets, RandomCodeMatchesANaiveRelayout) {
  for (LabelsRefCalculator::OptimizationType mode : {LabelsRefCalculator::Exact, LabelsRefCalculator::Fast}) {
    size_t widenedMethods = 0, refused = 0;
    for (unsigned seed = 1; seed <= 400; ++seed) {
      std::mt19937 rng(seed);
      std::vector<Insn> code = randomCode(rng);
      LabelsRefCalculator calc;
      Draft d = record(code, calc);
      bool ok = calc.calculate(mode);
      std::vector<bool> w = widenedGotos(code, calc, d);
      Layout l = layOut(code, w);
      const std::string what = "mode " + std::to_string(mode) + " seed " + std::to_string(seed);
      expectResolved(code, calc, d, l, what);
      bool any = false, shortOverflow = false;
      for (size_t i = 0; i < code.size(); ++i) {
        if (code[i].kind == Insn::Goto && w[i]) any = true;
      }
      for (size_t i = 0; i < code.size(); ++i) {
        int32_t off = l.pos[static_cast<size_t>(code[i].targets.empty() ? 0 : code[i].targets[0])] - l.pos[i];
        if (code[i].kind == Insn::Goto && !w[i]) {
          // Left short: it fits, and in fast mode nothing was widened at all.
          EXPECT_LT(std::abs(off), LabelsRefCalculator::WIDE_MIN_DISTANCE) << what << " goto " << i;
          EXPECT_FALSE(mode == LabelsRefCalculator::Fast && any) << what << " goto " << i;
        }
        if (code[i].kind == Insn::Cond && (off < -32768 || off > 32767)) shortOverflow = true;
      }
      // A conditional branch that does not fit is refused, never truncated.
      EXPECT_EQ(ok, !shortOverflow) << what;
      widenedMethods += any;
      refused += !ok;
    }
    // The seeds reach both outcomes.
    EXPECT_GT(widenedMethods, 50u);
    EXPECT_GT(refused, 10u);
    EXPECT_LT(refused, 200u);
  }
}

TEST(BranchOffsets, EdgesOfWidening) {
  struct Case {
    const char* name;
    std::vector<Insn> code;
    LabelsRefCalculator::OptimizationType mode;
    std::vector<bool> widened;
    int32_t firstOffset;  // of instruction 0's first field, after calculation
  };
  auto filler = [](int n) { return Insn{Insn::Filler, n, {}}; };
  auto go = [](int t) { return Insn{Insn::Goto, 0, {t}}; };
  auto cond = [](int t) { return Insn{Insn::Cond, 0, {t}}; };
  std::vector<Case> cases = {
      {"fits", {go(2), filler(100), filler(1)}, LabelsRefCalculator::Fast, {false, false, false}, 103},
      // 32767 ahead is widened (one short of what would fit); the offset
      // then counts the goto's own 2 extra bytes.
      {"32767 ahead",
       {go(2), filler(32764), filler(1)},
       LabelsRefCalculator::Exact,
       {true, false, false},
       32769},
      {"32766 ahead",
       {go(2), filler(32763), filler(1)},
       LabelsRefCalculator::Exact,
       {false, false, false},
       32766},
      {"backward", {filler(32768), go(0)}, LabelsRefCalculator::Exact, {false, true}, -32768},
      // Fast: one forced widening widens every goto, never a conditional.
      {"fast",
       {go(1), cond(0), filler(40000), go(0)},
       LabelsRefCalculator::Fast,
       {true, false, false, true},
       5},
      {"exact",
       {go(1), cond(0), filler(40000), go(0)},
       LabelsRefCalculator::Exact,
       {false, false, false, true},
       3},
  };
  for (const Case& c : cases) {
    LabelsRefCalculator calc;
    Draft d = record(c.code, calc);
    EXPECT_TRUE(calc.calculate(c.mode)) << c.name;
    EXPECT_EQ(widenedGotos(c.code, calc, d), c.widened) << c.name;
    EXPECT_EQ(calc.references()[0].value, c.firstOffset) << c.name;
    expectResolved(c.code, calc, d, layOut(c.code, c.widened), c.name);
  }
  // The backward goto keeps its offset; a conditional across a widened goto
  // gains 2 forward and 2 in magnitude backward.
  {
    std::vector<Insn> code = {cond(3), filler(10), go(5), cond(0), filler(32800), filler(1)};
    LabelsRefCalculator calc;
    Draft d = record(code, calc);
    ASSERT_TRUE(calc.calculate(LabelsRefCalculator::Exact));
    EXPECT_EQ(calc.references()[0].value, 3 + 10 + 5);
    EXPECT_EQ(calc.references()[2].value, -(3 + 10 + 5));
  }
}

TEST(BranchOffsets, SwitchPaddingFollowsAWidenedGoto) {
  // A switch behind a goto that grows by 2: its padding changes 0->2,
  // 3->1, 2->0 and 1->3.
  const int expected[4][2] = {{0, 2}, {3, 1}, {2, 0}, {1, 3}};
  for (int n = 0; n < 4; ++n) {
    int k = 1;
    while (LabelsRefCalculator::padding(3 + k + 1) != expected[n][0]) ++k;
    std::vector<Insn> code = {Insn{Insn::Goto, 0, {4}}, Insn{Insn::Filler, k, {}},
                              Insn{Insn::Table, 0, {0, 4}}, Insn{Insn::Filler, 40000, {}},
                              Insn{Insn::Filler, 1, {}}};
    LabelsRefCalculator calc;
    Draft d = record(code, calc);
    ASSERT_TRUE(calc.calculate(LabelsRefCalculator::Exact));
    EXPECT_EQ(calc.draftPadding(1), expected[n][0]);
    EXPECT_EQ(calc.finalPadding(1), expected[n][1]);
    std::vector<bool> w = {true, false, false, false, false};
    Layout l = layOut(code, w);
    expectResolved(code, calc, d, l, "padding " + std::to_string(expected[n][0]));
    // Labels after the switch move by the padding change plus the goto's 2.
    EXPECT_EQ(l.pos[3] - layOut(code, {false, false, false, false, false}).pos[3],
              2 + expected[n][1] - expected[n][0]);
  }
}

// A label keeps the first position it is placed at, whatever its id: the
// ids a code buffer hands out, and the others (kept apart).
TEST(BranchOffsets, ALabelIsPlacedOnce) {
  for (int32_t id : {1, 300, -2, 0xFFFF, 0x12345}) {
    LabelsRefCalculator c;
    c.reserveLabels(64);
    EXPECT_TRUE(c.placeOnce(LabelId(id), 7)) << id;
    EXPECT_FALSE(c.placeOnce(LabelId(id), 9)) << id;
    EXPECT_EQ(c.label(LabelId(id)), 7) << id;
    EXPECT_EQ(c.label(LabelId(id + 1)), -1) << id;
  }
}

// The positions by id in the heap and in an arena: kept when they grow past
// their room, reset by clear (a calculator is reused code after code), and
// moved whole, as a code buffer takes its writer's calculator by a swap.
TEST(BranchOffsets, LabelPositionsSurviveGrowthClearAndMoves) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    LabelsRefCalculator c(a);
    c.reserveLabels(4);
    for (int32_t id = 1; id < 4; ++id) c.addLabel(LabelId(id), 10 * id);
    // Past the reserved room: the placed positions come along, the new ids
    // have none.
    EXPECT_TRUE(c.placeOnce(LabelId(200), 2000));
    for (int32_t id = 1; id < 4; ++id) EXPECT_EQ(c.label(LabelId(id)), 10 * id) << id;
    EXPECT_EQ(c.label(LabelId(100)), -1);
    EXPECT_EQ(c.label(LabelId(4)), -1);

    LabelsRefCalculator moved(std::move(c));
    EXPECT_EQ(moved.label(LabelId(2)), 20);
    EXPECT_EQ(moved.label(LabelId(200)), 2000);
    LabelsRefCalculator other(a);
    other.reserveLabels(8);
    other.addLabel(LabelId(5), 55);
    std::swap(moved, other);
    EXPECT_EQ(moved.label(LabelId(5)), 55);
    EXPECT_EQ(moved.label(LabelId(2)), -1);
    EXPECT_EQ(other.label(LabelId(2)), 20);
    EXPECT_EQ(other.label(LabelId(5)), -1);
    // The moved-from calculator starts again from nothing.
    c.reserveLabels(4);
    EXPECT_TRUE(c.placeOnce(LabelId(2), 7));
    EXPECT_EQ(c.label(LabelId(1)), -1);

    // Cleared, its room is reused with every position unset again.
    other.clear();
    other.reserveLabels(150);
    EXPECT_EQ(other.label(LabelId(2)), -1);
    EXPECT_EQ(other.label(LabelId(3)), -1);
    EXPECT_TRUE(other.placeOnce(LabelId(2), 3));
    std::vector<std::pair<int32_t, int32_t>> placed;
    other.forEachLabel([&](LabelId l, int32_t at) { placed.emplace_back(l.id, at); });
    EXPECT_EQ(placed, (std::vector<std::pair<int32_t, int32_t>>{{2, 3}}));
  }
}

TEST(BranchOffsets, UnplacedTargetRefusesTheCalculation) {
  LabelsRefCalculator calc;
  calc.addLabel(LabelId(1), 0);
  calc.addReference(1, 1, LabelId(1), LabelRef::Short);
  EXPECT_TRUE(calc.calculate(LabelsRefCalculator::Fast));
  calc.addReference(4, 1, LabelId(7), LabelRef::Widenable);
  EXPECT_FALSE(calc.calculate(LabelsRefCalculator::Fast));
}

namespace {

// The jump and switch targets the decoder reports, as offsets.
class Targets : public CodeVisitor {
 public:
  explicit Targets(const CodeBuffer& b) : buffer(b) {}
  void jump(LabelId l) override { add(l); }
  void conditionalJump(Opcodes::Value, LabelId l) override { add(l); }
  void switchCase(std::vector<int32_t>&, std::vector<LabelId>& t, LabelId d) override {
    add(d);
    for (LabelId l : t) add(l);
  }
  std::vector<int32_t> offsets;

 private:
  void add(LabelId l) { offsets.push_back(l == LabelId::Invalid ? -1 : buffer.toBc(l)); }
  const CodeBuffer& buffer;
};

}  // namespace

TEST(BranchOffsets, WrittenDraftsDecodeToTheirTargets) {
  size_t checked = 0;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Insn> code = randomCode(rng);
    Context context;
    Attributes attributes(&context);
    CodeBuffer buffer(&context, attributes);
    Draft d = record(code, buffer.calculator());
    buffer.draft.bytes = d.bytes;
    StackMapEntries frames;
    buffer.draftReady(d.labels, frames);
    // A draft's switch fields hold two of their four bytes: never decoded again.
    CodeVisitor nothing;
    EXPECT_FALSE(buffer.visit(nothing));
    if (!buffer.update()) continue;
    ClassBytesStream out;
    buffer.writeInChunks(out);
    std::vector<bool> w = widenedGotos(code, buffer.calculator(), d);
    Layout l = layOut(code, w);
    if (l.length >= 65536) {
      EXPECT_TRUE(out.error);
      continue;
    }
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.bytes.size(), static_cast<size_t>(l.length) + 4);

    // Read back as a fresh code: the decoder resolves every field.
    CodeBuffer back(&context, attributes);
    ClassBytesStream in(out.bytes);
    in >> back;
    Targets targets(back);
    ASSERT_TRUE(back.visit(targets)) << seed;
    std::vector<int32_t> expected;
    for (const Insn& in : code) {
      for (int t : in.targets) expected.push_back(l.pos[static_cast<size_t>(t)]);
    }
    EXPECT_EQ(targets.offsets, expected) << seed;
    // Widened gotos come out as goto_w.
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i].kind == Insn::Goto) {
        EXPECT_EQ(back.code.data()[static_cast<size_t>(l.pos[i])], w[i] ? Opcodes::goto_w : Opcodes::goto_);
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 50u);
}

TEST(BranchOffsets, ConditionalsOutOfReachAreInvertedOverAGotoW) {
  for (LabelsRefCalculator::OptimizationType mode : {LabelsRefCalculator::Exact, LabelsRefCalculator::Fast}) {
    size_t inverted = 0;
    for (unsigned seed = 1; seed <= 400; ++seed) {
      std::mt19937 rng(seed);
      std::vector<Insn> code = randomCode(rng);
      LabelsRefCalculator calc;
      Draft d = record(code, calc, LabelRef::Invertible);
      const std::string what = "mode " + std::to_string(mode) + " seed " + std::to_string(seed);
      // Nothing is refused any more: every branch can reach its target.
      ASSERT_TRUE(calc.calculate(mode)) << what;
      std::vector<bool> w = widenedGotos(code, calc, d);
      Layout l = layOut(code, w);
      expectResolved(code, calc, d, l, what);
      for (size_t i = 0; i < code.size(); ++i) {
        if (code[i].kind != Insn::Cond) continue;
        int32_t off = l.pos[static_cast<size_t>(code[i].targets[0])] - l.pos[i];
        // Left as it was only when it fits, short of the widening threshold.
        if (!w[i]) {
          EXPECT_LT(std::abs(off), LabelsRefCalculator::WIDE_MIN_DISTANCE) << what << " cond " << i;
        }
        inverted += w[i];
      }
    }
    // The seeds reach it often.
    EXPECT_GT(inverted, 20u);
  }
}

// A chain of backward conditionals, each 5 bytes short of the threshold
// for every one before it: inverting one pushes the next out of reach, one
// per pass. Past the pass limit, whatever may still widen is widened at once.
TEST(BranchOffsets, AChainOfInversionsTakesOnePassEachUpToTheLimit) {
  for (int chain : {40, 200}) {
    const int32_t T = LabelsRefCalculator::WIDE_MIN_DISTANCE;
    const int32_t filler = T + 16;
    std::vector<Insn> code = {Insn{Insn::Filler, filler, {}}};
    // Instruction k + 1 branches back to a label at filler - T + 8k, which
    // sits inside the filler: split it there.
    std::vector<int32_t> cuts;
    for (int k = 0; k < chain; ++k) cuts.push_back(filler - T + 8 * k);
    code.clear();
    int32_t at = 0;
    std::vector<int> targetOf;
    for (int32_t cut : cuts) {
      if (cut > at) code.push_back(Insn{Insn::Filler, cut - at, {}});
      targetOf.push_back(static_cast<int>(code.size()));
      at = std::max(at, cut);
    }
    code.push_back(Insn{Insn::Filler, filler - at, {}});
    for (int k = 0; k < chain; ++k) code.push_back(Insn{Insn::Cond, 0, {targetOf[static_cast<size_t>(k)]}});
    code.push_back(Insn{Insn::Filler, 1, {}});

    LabelsRefCalculator calc;
    Draft d = record(code, calc, LabelRef::Invertible);
    ASSERT_TRUE(calc.calculate(LabelsRefCalculator::Exact)) << chain;
    std::vector<bool> w = widenedGotos(code, calc, d);
    expectResolved(code, calc, d, layOut(code, w), "chain " + std::to_string(chain));
    size_t invertedCount = 0;
    for (size_t i = 0; i < code.size(); ++i) invertedCount += w[i];
    EXPECT_EQ(invertedCount, static_cast<size_t>(chain)) << chain;
    // One pass per link and one that finds nothing more; past the limit,
    // the limit and one last pass.
    EXPECT_EQ(calc.passes(), std::min(chain + 1, LabelsRefCalculator::MAX_PASSES + 1)) << chain;
  }
}

// 150,000 jumps across one another in a 450 KB draft: every goto spans most
// of the others. Keeping, for each place that may grow, the set of
// references spanning it takes time and memory quadratic in that count
// (about 10^10 set entries here); the passes over a running shift take two.
TEST(BranchOffsets, ManyCrossingJumpsResolveInAFewPasses) {
  const int n = 150000;
  std::vector<Insn> code;
  code.reserve(static_cast<size_t>(n) + 3);
  code.push_back(Insn{Insn::Filler, 4, {}});
  for (int i = 0; i < n; ++i) {
    const int last = n + 1;
    if (i % 50 == 0) {
      code.push_back(Insn{Insn::Table, 0, {last, 0}});
    } else if (i % 2 == 0) {
      code.push_back(Insn{Insn::Goto, 0, {last}});
    } else if (i % 3 == 0) {
      code.push_back(Insn{Insn::Cond, 0, {0}});
    } else {
      code.push_back(Insn{Insn::Goto, 0, {0}});
    }
  }
  code.push_back(Insn{Insn::Filler, 1, {}});
  for (LabelsRefCalculator::OptimizationType mode : {LabelsRefCalculator::Exact, LabelsRefCalculator::Fast}) {
    LabelsRefCalculator calc;
    Draft d = record(code, calc, LabelRef::Invertible);
    ASSERT_TRUE(calc.calculate(mode));
    EXPECT_LE(calc.passes(), 3) << mode;
    std::vector<bool> w = widenedGotos(code, calc, d);
    expectResolved(code, calc, d, layOut(code, w), "crossing, mode " + std::to_string(mode));
  }
}

TEST(BranchOffsets, InvertedConditionalsAreWrittenOverAGotoW) {
  size_t checked = 0, inverted = 0;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Insn> code = randomCode(rng);
    Context context;
    Attributes attributes(&context);
    CodeBuffer buffer(&context, attributes);
    Draft d = record(code, buffer.calculator(), LabelRef::Invertible);
    buffer.draft.bytes = d.bytes;
    // A class older than version 50 takes no stack-map frames.
    buffer.draft.version = 49;
    StackMapEntries frames;
    buffer.draftReady(d.labels, frames);
    ASSERT_TRUE(buffer.update()) << seed;
    std::vector<bool> w = widenedGotos(code, buffer.calculator(), d);
    Layout l = layOut(code, w);
    ClassBytesStream out;
    buffer.writeInChunks(out);
    if (l.length >= 65536) {
      EXPECT_TRUE(out.error);
      continue;
    }
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.bytes.size(), static_cast<size_t>(l.length) + 4);

    CodeBuffer back(&context, attributes);
    ClassBytesStream in(out.bytes);
    in >> back;
    Targets targets(back);
    ASSERT_TRUE(back.visit(targets)) << seed;
    // An inverted conditional names the instruction after its goto_w, and
    // the goto_w the target.
    std::vector<int32_t> expected;
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i].kind == Insn::Cond && w[i]) expected.push_back(l.pos[i] + 8);
      for (int t : code[i].targets) expected.push_back(l.pos[static_cast<size_t>(t)]);
    }
    EXPECT_EQ(targets.offsets, expected) << seed;
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i].kind != Insn::Cond || !w[i]) continue;
      const size_t at = static_cast<size_t>(l.pos[i]);
      EXPECT_EQ(back.code.data()[at], Opcodes::ifne) << seed;
      EXPECT_EQ(back.code.data()[at + 3], Opcodes::goto_w) << seed;
      ++inverted;
    }
    ++checked;
  }
  EXPECT_GT(checked, 50u);
  EXPECT_GT(inverted, 5u);
}

// From class version 50 the instruction after the goto_w needs a frame; a
// draft whose types cannot be run to the branch (here an ifeq with nothing
// on the stack) is refused, and the message names the branch.
TEST(BranchOffsets, AnInversionWithoutADerivableFrameIsRefused) {
  std::vector<Insn> code = {Insn{Insn::Cond, 0, {2}}, Insn{Insn::Filler, 40000, {}},
                            Insn{Insn::Filler, 1, {}}};
  Context context;
  Attributes attributes(&context);
  CodeBuffer buffer(&context, attributes);
  Draft d = record(code, buffer.calculator(), LabelRef::Invertible);
  buffer.draft.bytes = d.bytes;
  buffer.draft.version = 52;
  StackMapEntries frames;
  buffer.draftReady(d.labels, frames);
  EXPECT_FALSE(buffer.update());
  EXPECT_NE(context.message.find("a conditional branch out of reach needs a frame after it"),
            std::string::npos)
      << context.message;
  EXPECT_NE(context.message.find("offset 0"), std::string::npos) << context.message;
}
