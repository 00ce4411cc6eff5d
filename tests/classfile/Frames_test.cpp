// Verification types, frames and the stack-map table.
#include <gtest/gtest.h>

#include "classfile/CodeSupport.h"

using namespace RUD;

namespace {

typedef std::vector<unsigned char> Bytes;

VerificationTypes types(std::initializer_list<VerificationType> l) {
  return VerificationTypes(l);
}

std::vector<int> tags(const VerificationTypes& l) {
  std::vector<int> t;
  for (const VerificationType& v : l) t.push_back(v.tag);
  return t;
}

Bytes written(const VerificationType& t) {
  ClassBytesStream s;
  s << t;
  return s.bytes;
}

}  // namespace

TEST(Frame, InsertLocalAtCountsLongAndDoubleAsTwoSlots) {
  const VerificationType I = VerificationType::Integer, J = VerificationType::Long,
                         F = VerificationType::Float;
  struct Case {
    VerificationTypes before;
    u2 slot;
    VerificationType type;
    bool ok;
    std::vector<int> after;
  };
  std::vector<Case> cases = {
      {types({J}), 1, I, false, {4}},         {types({J}), 2, I, true, {4, 1}},
      {types({J}), 4, I, true, {4, 0, 0, 1}}, {types({}), 3, F, true, {0, 0, 0, 2}},
      {types({I, I}), 0, F, true, {2, 1, 1}}, {types({I, J, I}), 3, F, true, {1, 4, 2, 1}},
  };
  for (const Case& c : cases) {
    Frame f(nullptr);
    f.locals = c.before;
    f.argumentSlots = 3;
    EXPECT_EQ(f.insertLocalAt(c.slot, c.type), c.ok) << c.slot;
    EXPECT_EQ(tags(f.locals), c.after) << c.slot;
    EXPECT_EQ(f.argumentSlots, 3);
  }
}

TEST(Frame, EqualityTakesTagsAndIndicesOnly) {
  Frame invalid(Frame::Invalid);
  EXPECT_TRUE(invalid == Frame::Invalid);
  EXPECT_FALSE(Frame(nullptr) == Frame::Invalid);

  VerificationType a(VerificationType::ObjectTag), b(VerificationType::ObjectTag);
  a.index = b.index = 5;
  a.className = "x/A";
  b.className = "x/B";
  VerificationType u1(VerificationType::UninitializedTag), u2(VerificationType::UninitializedTag);
  u1.label = LabelId(3);
  u2.label = LabelId(4);
  Frame f(nullptr), g(nullptr);
  f.locals = {a, u1};
  g.locals = {b, u2};
  EXPECT_TRUE(f == g);
  g.stack = {VerificationType::Integer};
  EXPECT_FALSE(f == g);
  EXPECT_TRUE(VerificationType(VerificationType::LongTag) == VerificationType::Long);

  // Assignment takes the lists over and keeps the target's argument slots.
  Frame target(nullptr);
  target.argumentSlots = 3;
  target = g;
  EXPECT_EQ(target.argumentSlots, 3);
  EXPECT_EQ(target.stack.size(), 1u);
}

TEST(VerificationType, StreamForms) {
  VerificationType object(VerificationType::ObjectTag);
  object.index = 258;
  EXPECT_EQ(written(object), (Bytes{7, 1, 2}));
  EXPECT_EQ(written(VerificationType::Integer), (Bytes{1}));

  // A tag outside the published ones is kept as its one byte.
  ClassBytesStream in(Bytes{9, 7});
  VerificationType odd;
  in >> odd;
  EXPECT_FALSE(in.error);
  EXPECT_EQ(in.getPosition(), 1);
  EXPECT_EQ(written(odd), (Bytes{9}));

  // A cut-short index leaves the stream in error.
  ClassBytesStream cut(Bytes{7, 1});
  VerificationType broken;
  cut >> broken;
  EXPECT_TRUE(cut.error);
}

TEST(VerificationType, UninitializedFollowsItsNewInstruction) {
  auto c = readClass(classWithCode({{0x00, 0x00, 0xB1}}));
  CodeBuffer& b = codeOf(*c).buffer;
  VerificationType t(VerificationType::UninitializedTag);
  t.index = 2;
  t.update(&b);
  EXPECT_EQ(t.index, 0xFFFF);
  EXPECT_EQ(t.label, b.labelAt(2));
  b.calculator().addLabel(t.label, 5);  // the instruction moved by 3
  EXPECT_EQ(written([&] {
              VerificationType copy(t);
              copy.update(&b);
              return copy;
            }()),
            (Bytes{8, 0, 5}));
}

TEST(Frame, ObjectEntriesTakeTheirClassNamesFromThePool) {
  Class c(52, "A", ClassModifiers::Public);
  int index = c.pool.addClass("java/lang/String");
  VerificationType t(VerificationType::ObjectTag);
  t.index = static_cast<u2>(index);
  VerificationType beyond(VerificationType::ObjectTag);
  beyond.index = 999;
  Frame f(c.context, {t, beyond}, {t});
  EXPECT_EQ(f.locals[0].className, "java/lang/String");
  EXPECT_EQ(f.locals[1].className, "");
  EXPECT_EQ(f.stack[0].className, "java/lang/String");

  VerificationType added(c.context, "x/Y");
  EXPECT_EQ(added.tag, VerificationType::ObjectTag);
  EXPECT_EQ(c.pool.get<ConstantClass>(added.index).text, "x/Y");
}

TEST(StackMapTable, TypeBytesChooseTheKindAndCanonicalFormsAreWritten) {
  struct Case {
    Bytes entry;
    int delta;
    Bytes rewritten;  // once parsed and re-encoded
  };
  std::vector<Case> cases = {
      {{63}, 63, {63}},
      {{64, 1}, 0, {64, 1}},
      {{127, 1}, 63, {127, 1}},
      {{200, 1}, 0, {64, 1}},  // a reserved type byte reads as one stack item
      {{247, 0, 64, 2}, 64, {247, 0, 64, 2}},
      {{247, 0, 5, 2}, 5, {69, 2}},  // the extended form with a short delta
      {{251, 0, 10}, 10, {10}},
      {{251, 0, 64}, 64, {251, 0, 64}},
      {{249, 0, 3}, 3, {249, 0, 3}},
      {{253, 0, 1, 1, 4}, 1, {253, 0, 1, 1, 4}},
      {{255, 0, 2, 0, 1, 1, 0, 1, 3}, 2, {255, 0, 2, 0, 1, 1, 0, 1, 3}},
  };
  for (const Case& k : cases) {
    Bytes table = {0, 1};
    table.insert(table.end(), k.entry.begin(), k.entry.end());
    Bytes bytes = classWithCode({Bytes(80, 0), {}, {{"StackMapTable", table}}});
    auto c = readClass(bytes);
    Code& code = codeOf(*c);
    ASSERT_EQ(code.buffer.stackMapTable.size(), 1) << int(k.entry[0]);
    EXPECT_EQ(code.buffer.stackMapTable[0].offsetDelta, k.delta) << int(k.entry[0]);
    Bytes expected = {0, 1};
    expected.insert(expected.end(), k.rewritten.begin(), k.rewritten.end());
    EXPECT_EQ(codeAttribute(writeClass(*c), "StackMapTable"), expected) << int(k.entry[0]);
  }
}

// Tables in the form they are written in, so that a read and re-encoded
// table must come back as it was: runs of small entries of every kind, and
// entries larger than the writer's run at once.
TEST(StackMapTable, WholeTablesComeBackAsTheyWereRead) {
  auto entry = [](int kind, Bytes& t) {
    switch (kind % 7) {
      case 0:  // same
        t.push_back(5);
        break;
      case 1:  // one int on the stack
        t.insert(t.end(), {64 + 2, 1});
        break;
      case 2:  // chop 1
        t.insert(t.end(), {250, 0, 3});
        break;
      case 3:  // append an int
        t.insert(t.end(), {252, 0, 1, 1});
        break;
      case 4:  // same, extended
        t.insert(t.end(), {251, 0, 70});
        break;
      case 5:  // one object on the stack, extended
        t.insert(t.end(), {247, 0, 64, 7, 0, 2});
        break;
      default:  // full, with an uninitialized local
        t.insert(t.end(), {255, 0, 0, 0, 2, 8, 0, 4, 1, 0, 1, 5});
        break;
    }
  };
  auto bigFull = [](unsigned locals, Bytes& t) {
    t.insert(t.end(), {255, 0, 1});
    putU2(t, locals);
    for (unsigned i = 0; i < locals; ++i) t.insert(t.end(), {7, 0, 2});
    t.insert(t.end(), {0, 1, 8, 0, 7});
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> entries;
    unsigned count;
  };
  std::vector<Case> cases = {
      {"every kind, over many runs",
       [&](Bytes& t) {
         for (int i = 0; i < 350; ++i) entry(i, t);
       },
       350},
      {"one entry longer than a run", [&](Bytes& t) { bigFull(250, t); }, 1},
      {"a long entry between short ones",
       [&](Bytes& t) {
         for (int i = 0; i < 60; ++i) entry(i, t);
         bigFull(180, t);
         for (int i = 0; i < 60; ++i) entry(i, t);
       },
       121},
  };
  for (const Case& k : cases) {
    Bytes table;
    putU2(table, k.count);
    k.entries(table);
    auto c = readClass(classWithCode({Bytes(80, 0), {}, {{"StackMapTable", table}}}));
    Code& code = codeOf(*c);
    ASSERT_EQ(code.buffer.stackMapTable.size(), k.count) << k.what;
    bool ok = true;
    Bytes out = writeClass(*c, &ok);
    EXPECT_TRUE(ok) << k.what;
    EXPECT_EQ(codeAttribute(out, "StackMapTable"), table) << k.what;
    // Written into a stream inside its bytes, the table replaces what stood
    // there.
    ClassBytesStream s;
    for (int i = 0; i < 4; ++i) s << static_cast<u1>(0xEE);
    s.seekTo(2);
    code.buffer.stackMapTable.write(s);
    ASSERT_FALSE(s.error) << k.what;
    Bytes expected = {0xEE, 0xEE};
    expected.insert(expected.end(), table.begin(), table.end());
    EXPECT_EQ(s.bytes, expected) << k.what;
  }
}

TEST(StackMapTable, EmptyAndCutShortTables) {
  auto empty = readClass(classWithCode({{0xB1}, {}, {{"StackMapTable", {0, 0}}}}));
  EXPECT_TRUE(codeOf(*empty).buffer.stackMapTable.empty());

  // The third entry ends early: two frames stay, the parse fails.
  auto cut = readClass(classWithCode({{0xB1}, {}, {{"StackMapTable", {0, 3, 1, 2, 255, 0}}}}));
  Code& code = codeOf(*cut);
  EXPECT_EQ(code.buffer.stackMapTable.size(), 2);
  CodeVisitor nothing;
  EXPECT_TRUE(code.visit(nothing, Code::AnalysisOnly));
  bool ok = true;
  writeClass(*cut, &ok);
  EXPECT_FALSE(ok);
}

TEST(StackMapTable, FramesChangeTheRunningFrame) {
  Frame f(nullptr);
  f.locals = types({VerificationType::Integer, VerificationType::Long, VerificationType::Float});
  f.stack = types({VerificationType::Integer});
  f.argumentSlots = 2;
  StackMapFrameChop(nullptr, 2).apply(f);
  EXPECT_EQ(tags(f.locals), (std::vector<int>{1}));
  EXPECT_TRUE(f.stack.empty());
  StackMapFrameAppend(nullptr, types({VerificationType::Integer, VerificationType::Long}), 1).apply(f);
  EXPECT_EQ(tags(f.locals), (std::vector<int>{1, 4}));
  StackMapFrameSame1Stack(nullptr, types({VerificationType::Null})).apply(f);
  EXPECT_EQ(tags(f.stack), (std::vector<int>{5}));
  // A malformed chop removes what there is.
  StackMapFrameChop(nullptr, 3).apply(f);
  EXPECT_TRUE(f.locals.empty());
  Frame full(nullptr);
  full.stack = types({VerificationType::Float});
  StackMapFrameFull(nullptr, full).apply(f);
  EXPECT_EQ(tags(f.stack), (std::vector<int>{2}));
  EXPECT_EQ(f.argumentSlots, 2);
}

// A verification type holds a view of its class name: a std::string, which a
// visitor may pass as a temporary, must go through intern.
static_assert(!std::is_assignable<InternedName&, std::string>::value, "a string would dangle");
static_assert(!std::is_assignable<InternedName&, const std::string&>::value, "a string would dangle");
static_assert(!std::is_assignable<InternedName&, std::string_view>::value, "a view would dangle");
static_assert(!std::is_constructible<InternedName, std::string>::value, "a string would dangle");
static_assert(std::is_assignable<InternedName&, const char (&)[4]>::value, "literals live forever");

TEST(Frame, NamesInternedFromTemporariesOutliveThem) {
  Context context;
  VerificationType t(VerificationType::ObjectTag);
  {
    std::string temporary(40, 'x');
    t.className = InternedName::intern(&context, temporary);
    temporary.assign(40, 'y');
  }
  EXPECT_EQ(t.className, std::string(40, 'x'));
  // Without a class the same text is kept once, whatever its source.
  InternedName a = InternedName::intern(nullptr, std::string("some/Class"));
  InternedName b = InternedName::intern(nullptr, std::string("some/Class"));
  EXPECT_EQ(a, "some/Class");
  EXPECT_EQ(a.data(), b.data());
}

TEST(Frame, EntryFrameNamesStayWhenTheMethodsDescriptorChanges) {
  CodeParts p{{0xB1}};
  p.flags = MethodModifiers::Static;
  p.descriptor = "(Ljava/lang/String;[Lsome/long/package/Name;)V";
  auto c = readClass(classWithCode(p));
  Code& code = codeOf(*c);
  Frame f = code.buffer.generateBaseFrame();
  // A visitor may change the descriptor while the entry frame lives on; a
  // descriptor made in a temporary is copied into the class's memory.
  {
    std::string changed = "(Lother/Type;[Lyet/another/long/Name;)V";
    code.method->descriptor = InternedName::intern(code.context, changed);
    changed.assign(changed.size(), 'z');
  }
  Frame g = code.buffer.generateBaseFrame();
  code.method->descriptor = "(I)V";
  ASSERT_EQ(f.locals.size(), 2u);
  EXPECT_EQ(f.locals[0].className, "java/lang/String");
  EXPECT_EQ(f.locals[1].className, "[Lsome/long/package/Name;");
  ASSERT_EQ(g.locals.size(), 2u);
  EXPECT_EQ(g.locals[0].className, "other/Type");
  EXPECT_EQ(g.locals[1].className, "[Lyet/another/long/Name;");
}

// The entry frame is kept with the code; whatever it was made from may change
// between two uses of it.
TEST(Frame, EntryFrameFollowsChangesOfTheMethodAndTheClass) {
  struct Case {
    const char* change;
    std::function<void(Class&, Method&)> apply;
    std::vector<int> tags;
    const char* first;  // the class name of local 0, if an object
    u2 argumentSlots;
  };
  const int I = VerificationType::IntegerTag, J = VerificationType::LongTag, L = VerificationType::ObjectTag,
            U = VerificationType::UninitializedThisTag;
  const std::vector<Case> cases = {
      {"nothing", [](Class&, Method&) {}, {L, I}, "A", 2},
      {"made static", [](Class&, Method& m) { m.modifiers = MethodModifiers::Static; }, {I}, nullptr, 1},
      {"renamed to a constructor", [](Class&, Method& m) { m.name = "<init>"; }, {U, I}, nullptr, 2},
      {"another descriptor", [](Class&, Method& m) { m.descriptor = "(JLa/B;)V"; }, {L, J, L}, "A", 4},
      {"the class renamed", [](Class& c, Method&) { c.name = "b/Other"; }, {L, I}, "b/Other", 2},
  };
  for (const Case& c : cases) {
    CodeParts p{{0xB1}};
    p.flags = 0;
    p.descriptor = "(I)V";
    auto cls = readClass(classWithCode(p));
    Code& code = codeOf(*cls);
    ASSERT_EQ(tags(code.buffer.entryFrame().locals), (std::vector<int>{L, I})) << c.change;
    c.apply(*cls, *code.method);
    const Frame& f = code.buffer.entryFrame();
    EXPECT_EQ(tags(f.locals), c.tags) << c.change;
    EXPECT_EQ(f.argumentSlots, c.argumentSlots) << c.change;
    if (c.first != nullptr) {
      EXPECT_EQ(f.locals[0].className, c.first) << c.change;
    }
    EXPECT_EQ(tags(code.buffer.generateBaseFrame().locals), c.tags) << c.change;
  }
}
