#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ClassTestSupport.h"

using namespace RUD;
using Names = std::vector<std::string>;

namespace {

std::unique_ptr<Class> newClass() {
  std::unique_ptr<Class> c(new Class(49, "A", ClassModifiers::Public));
  c->extends("java/lang/Object");
  return c;
}

void replaceText(std::vector<unsigned char>& bytes, const std::string& from, const std::string& to) {
  auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(it, bytes.end());
  std::copy(to.begin(), to.end(), it);
}

}  // namespace

TEST(Attributes, UntouchedStringViewKeepsItsBytesTouchedOneIsReencoded) {
  auto c = newClass();
  Method* m = c->methods.adder("m", "()V", MethodModifiers::Public | MethodModifiers::Abstract);
  m->signature = "sigA";
  c->pool.addUtf8("sigA");
  c->pool.addUtf8("sigB");
  std::vector<unsigned char> bytes = writeClass(*c);
  // Two equal texts in the pool: the attribute names the first.
  replaceText(bytes, "sigB", "sigA");

  auto untouched = readClass(bytes);
  EXPECT_EQ(writeClass(*untouched), bytes);

  auto touched = readClass(bytes);
  const Method& rm = touched->methods[0];
  const RUD::Attribute& raw = rm.attributes.rawList[0];
  uint16_t before = u2At(raw.info, 0);
  EXPECT_EQ(static_cast<const std::string&>(rm.signature), "sigA");
  auto rewritten = readClass(writeClass(*touched));
  uint16_t after = u2At(rewritten->methods[0].attributes.rawList[0].info, 0);
  // Re-encoded with the index the pool's look-up gives: the first equal
  // text, which is the one the attribute named.
  EXPECT_EQ(before, after);
  EXPECT_EQ(static_cast<const std::string&>(rewritten->methods[0].signature), "sigA");
}

TEST(Attributes, AssignedStringMovesToTheEndEmptyStringDropsIt) {
  auto c = newClass();
  c->sourceFile = "A.java";
  c->attributes.rawList.adder("Extra");
  auto r = readClass(writeClass(*c));
  EXPECT_EQ(attributeNames(r->attributes), (Names{"SourceFile", "Extra"}));
  EXPECT_EQ(static_cast<const std::string&>(r->sourceFile), "A.java");

  r->sourceFile = "B.java";
  auto moved = readClass(writeClass(*r));
  EXPECT_EQ(attributeNames(moved->attributes), (Names{"Extra", "SourceFile"}));
  EXPECT_EQ(static_cast<const std::string&>(moved->sourceFile), "B.java");

  moved->sourceFile = "";
  auto dropped = readClass(writeClass(*moved));
  EXPECT_EQ(attributeNames(dropped->attributes), (Names{"Extra"}));
}

TEST(Attributes, BoolViewAddsAndRemovesOneEmptyAttribute) {
  auto c = newClass();
  c->deprecated = true;
  c->deprecated = true;
  EXPECT_EQ(c->attributes.rawList.size(), 1);
  auto r = readClass(writeClass(*c));
  ASSERT_EQ(attributeNames(r->attributes), (Names{"Deprecated"}));
  EXPECT_EQ(r->attributes.rawList[0].info.length, 0u);
  EXPECT_TRUE(r->deprecated);
  r->deprecated = false;
  auto gone = readClass(writeClass(*r));
  EXPECT_TRUE(gone->attributes.rawList.empty());
  EXPECT_FALSE(gone->deprecated);
}

TEST(Attributes, ConstantValueIsRewrittenInPlaceAndDuplicatesCollapse) {
  auto c = newClass();
  Field* f = c->fields.adder("X", "I", FieldModifiers::Static | FieldModifiers::Final);
  f->constantValue = Java::Int(1);
  f->attributes.rawList.adder("Extra");
  auto r = readClass(writeClass(*c));
  Field& rf = r->fields[0];
  rf.constantValue = Java::Int(2);
  auto rewritten = readClass(writeClass(*r));
  const Field& out = rewritten->fields[0];
  EXPECT_EQ(attributeNames(out.attributes), (Names{"ConstantValue", "Extra"}));
  EXPECT_EQ(rewritten->pool.get<ConstantInteger>(u2At(out.attributes.rawList[0].info, 0)).value, 2u);

  // Two ConstantValue attributes become one, at the end.
  Field* g = c->fields.adder("Y", "I", FieldModifiers::Static | FieldModifiers::Final);
  g->constantValue = Java::Int(3);
  g->attributes.rawList.adder("Extra");
  Attribute* second = g->attributes.rawList.adder("ConstantValue");
  const int four = g->constantValue.pool().addInteger(4);
  const unsigned char index[] = {static_cast<unsigned char>(four >> 8), static_cast<unsigned char>(four)};
  second->info.set(index, 2);
  auto twice = readClass(writeClass(*c));
  Field& tf = twice->fields[1];
  EXPECT_EQ(attributeNames(tf.attributes), (Names{"ConstantValue", "Extra", "ConstantValue"}));
  tf.constantValue = Java::Int(5);
  auto once = readClass(writeClass(*twice));
  EXPECT_EQ(attributeNames(once->fields[1].attributes), (Names{"Extra", "ConstantValue"}));
}

TEST(Attributes, EnclosingMethodAndSourceDebugExtensionAreReadAtOnce) {
  auto c = newClass();
  EnclosingMethod& em = c->enclosingMethod;
  em.className = "Outer";
  SourceDebugExtension& sde = c->sourceDebugExtension;
  sde.debugExtension = {'S', 'M', 'A', 'P', 0, 0xFF};
  auto r = readClass(writeClass(*c));
  const EnclosingMethod& rem = r->enclosingMethod.innerCast();
  EXPECT_EQ(rem.className, "Outer");
  EXPECT_EQ(rem.methodName, "");
  EXPECT_EQ(rem.methodDescriptor, "");
  const Attribute& raw = r->attributes.rawList[0];
  ASSERT_EQ(raw.name, "EnclosingMethod");
  EXPECT_EQ(u2At(raw.info, 2), 0);
  EXPECT_EQ(r->sourceDebugExtension.innerCast().debugExtension,
            (std::vector<unsigned char>{'S', 'M', 'A', 'P', 0, 0xFF}));
  EXPECT_EQ(r->attributes.rawList[1].info.length, 6u);

  // With a method, the name and type are named.
  r->enclosingMethod.innerCast().methodName = "run";
  r->enclosingMethod.innerCast().methodDescriptor = "()V";
  auto withMethod = readClass(writeClass(*r));
  EXPECT_EQ(withMethod->enclosingMethod.innerCast().methodName, "run");
  EXPECT_EQ(withMethod->enclosingMethod.innerCast().methodDescriptor, "()V");
}

TEST(Attributes, TooShortStringViewLoadsEmpty) {
  auto c = newClass();
  Method* m = c->methods.adder("m", "()V", MethodModifiers::Abstract);
  Attribute* raw = m->attributes.rawList.adder("Signature");
  const unsigned char one[] = {1};
  raw->info.set(one, 1);
  auto r = readClass(writeClass(*c));
  Method& rm = r->methods[0];
  EXPECT_FALSE(rm.signature.load());
  EXPECT_TRUE(rm.signature.isLoaded());
  EXPECT_EQ(static_cast<const std::string&>(rm.signature), "");
}

TEST(Attributes, ExceptionsViewReadsAndWritesClassNames) {
  auto c = newClass();
  Method* m = c->methods.adder("m", "()V", MethodModifiers::Abstract);
  m->exceptions.preAddition().adder("java/io/IOException");
  m->exceptions.preAddition().adder("java/lang/Exception");
  auto r = readClass(writeClass(*c));
  Method& rm = r->methods[0];
  ASSERT_EQ(rm.exceptions.size(), 2);
  EXPECT_EQ(rm.exceptions[1].name, "java/lang/Exception");
  EXPECT_EQ(&rm.exceptions[2], &Exception::Invalid);
  rm.exceptions.clear();
  auto cleared = readClass(writeClass(*r));
  EXPECT_TRUE(cleared->methods[0].attributes.rawList.empty());
}

// A view keeps its name as given: a literal, never a string's text.
static_assert(!std::is_constructible<TypedAttribute<bool>, Attributes&, std::string>::value,
              "a string would dangle");
static_assert(std::is_constructible<TypedAttribute<bool>, Attributes&, const char (&)[6]>::value,
              "a literal is kept as it is");

namespace {
// A view whose encoding always fails.
struct FailingView : SpecializedAttribute {
  FailingView(Attributes& owner, InternedName name) : SpecializedAttribute(owner, name) {}
  void read(ClassBytesStream&) const override {}
  void write(ClassBytesStream& s) const override { s.error = true; }
  bool hasData() const override { return true; }
};
}  // namespace

TEST(Attributes, UpdateStopsAtTheFirstFailingViewAndKeepsPlaceholders) {
  auto c = newClass();
  c->deprecated = true;
  c->attributes.rawList.adder("Extra");
  c->deprecated = false;  // leaves a placeholder slot until the next update
  FailingView failing(c->attributes, "AFailing");
  failing.add();
  EXPECT_FALSE(c->attributes.update());
  EXPECT_EQ(c->attributes.rawList.size(), 3);
  EXPECT_TRUE(c->attributes.rawList.isPlaceholder(0));
  // The class refuses to be written.
  bool ok = true;
  EXPECT_TRUE(writeClass(*c, &ok).empty());
  EXPECT_FALSE(ok);
}

TEST(Attributes, ALaterViewOfTheSameNameTakesOver) {
  auto c = newClass();
  c->attributes.rawList.adder("Twice");
  auto r = readClass(writeClass(*c));
  TypedAttribute<bool> first(r->attributes, "Twice");
  TypedAttribute<bool> second(r->attributes, "Twice");
  EXPECT_EQ(r->attributes.find("Twice"), &second);
  r->attributes.registerSpecialAttributes();
  EXPECT_TRUE(first.getIndices().empty());
  const AttributeIndices& indices = second.getIndices();
  EXPECT_EQ(std::vector<int>(indices.begin(), indices.end()), std::vector<int>{0});
}

// Views are kept in byte-wise name order whatever order they register in,
// past the count held inline too; a later view of a name takes the earlier
// one's place.
// A code's tables are made before the buffer they label through (so that
// each registers after the last): they still hold their entries in the
// class's memory, as the code and its exception table do, and the code's
// views stay in name order.
TEST(Attributes, ACodesTablesShareTheCodesContextWhateverTheirOrderOfMaking) {
  auto c = newClass();
  Method* m = c->methods.adder("m", "()V", MethodModifiers::Public);
  Code& code = m->code;
  ASSERT_NE(code.context, nullptr);
  EXPECT_EQ(code.lineNumbers.preAddition().context, code.context);
  EXPECT_EQ(code.localVariables.preAddition().context, code.context);
  EXPECT_EQ(code.localVariableTypes.preAddition().context, code.context);
  EXPECT_EQ(code.exceptionTable.context, code.context);
  Names names;
  for (const SpecializedAttribute* view : code.attributes.registry) {
    names.emplace_back(view->getName());
  }
  EXPECT_EQ(names,
            (Names{"LineNumberTable", "LocalVariableTable", "LocalVariableTypeTable", "StackMapTable"}));
}

TEST(Attributes, ViewsAreKeptInNameOrderWhateverTheOrderTheyRegisterIn) {
  static const char* const kNames[] = {"A",
                                       "AB",
                                       "Ab",
                                       "B",
                                       "LineNumberTable",
                                       "LocalVariableTable",
                                       "LocalVariableTable\xC3\xA9",
                                       "LocalVariableTypeTable",
                                       "StackMap",
                                       "StackMapTable",
                                       "StackMapTablf",
                                       "StackMap\xC3\xA9",
                                       "Z",
                                       "ZZ",
                                       "a",
                                       "\xC3\xA9"};
  const size_t n = sizeof(kNames) / sizeof(kNames[0]);
  struct Case {
    const char* what;
    std::vector<size_t> order;  // positions in kNames, in registration order
  };
  std::vector<size_t> ascending(n), descending(n), interleaved;
  for (size_t i = 0; i < n; ++i) {
    ascending[i] = i;
    descending[i] = n - 1 - i;
  }
  for (size_t i = 0; i < n; i += 2) interleaved.push_back(i);
  for (size_t i = 1; i < n; i += 2) interleaved.push_back(n - i);
  const Case cases[] = {
      {"in order", ascending},
      {"reversed", descending},
      {"evens, then odds backwards", interleaved},
      {"in order, then a duplicate of each",
       [&] {
         std::vector<size_t> twice = ascending;
         twice.insert(twice.end(), descending.begin(), descending.end());
         return twice;
       }()},
      {"five inline, a duplicate, then the rest", {7, 3, 5, 1, 0, 3, 15, 2, 4, 6, 8, 9, 10, 11, 12, 13, 14}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = newClass();
    Attributes owner(c->context);
    std::vector<std::unique_ptr<TypedAttribute<bool>>> views;
    std::vector<const SpecializedAttribute*> latest(n, nullptr);
    for (size_t i : k.order) {
      views.emplace_back(new TypedAttribute<bool>(owner, InternedName::stable(kNames[i])));
      latest[i] = views.back().get();
    }
    std::vector<const SpecializedAttribute*> expected;
    for (size_t i = 0; i < n; ++i) {
      if (latest[i] != nullptr) expected.push_back(latest[i]);
    }
    EXPECT_EQ(std::vector<const SpecializedAttribute*>(owner.registry.begin(), owner.registry.end()),
              expected);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(owner.find(kNames[i]), latest[i]) << kNames[i];
    }
  }
}

// Fields, methods and codes register their own views by a plain append: the
// views must come out in name order, each found by its name, made by a read
// or by a generator alike; a view registered after the owner was made is
// placed by name again, and one of a name already held takes its place.
TEST(Attributes, EachOwnersViewsAreInNameOrderAndLaterViewsArePlacedByName) {
  auto c = newClass();
  c->fields.adder("f", "I", FieldModifiers::Private);
  Method* made = c->methods.adder("m", "()V", MethodModifiers::Public);
  {
    Code& code = made->code;
    code.max_stack = 0;
  }
  auto r = readClass(writeClass(*c));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->methods.size(), 1);
  ASSERT_TRUE(r->methods[0].code.hasData());
  Code& madeCode = made->code;
  struct Case {
    const char* what;
    Attributes* owner;
    Names names;
  };
  const Names fieldNames{"ConstantValue", "Deprecated", "Signature", "Synthetic"};
  const Names methodNames{"Code", "Deprecated", "Exceptions", "Signature", "Synthetic"};
  const Names codeNames{"LineNumberTable", "LocalVariableTable", "LocalVariableTypeTable", "StackMapTable"};
  const Case cases[] = {
      {"made field", &c->fields[0].attributes, fieldNames},
      {"read field", &r->fields[0].attributes, fieldNames},
      {"made method", &made->attributes, methodNames},
      {"read method", &r->methods[0].attributes, methodNames},
      {"made code", &madeCode.attributes, codeNames},
      {"read code", &r->methods[0].code->attributes, codeNames},
      {"class",
       &r->attributes,
       {"Deprecated", "EnclosingMethod", "Signature", "SourceDebugExtension", "SourceFile", "Synthetic"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Names names;
    for (const SpecializedAttribute* view : k.owner->registry) {
      names.emplace_back(view->getName());
      EXPECT_EQ(k.owner->find(view->getName()), view);
    }
    EXPECT_EQ(names, k.names);
    TypedAttribute<bool> first(*k.owner, "A");
    TypedAttribute<bool> again(*k.owner, InternedName::stable(k.names[1]));
    EXPECT_EQ(k.owner->registry.size(), k.names.size() + 1);
    EXPECT_EQ(*k.owner->registry.begin(), &first);
    EXPECT_EQ(k.owner->find(k.names[1]), &again);
    EXPECT_EQ(k.owner->registry.begin()[2], &again);
  }
}

// A raw attribute is matched to a view only by the same text: of every
// length, a name differing from a view's in any one byte, or only in its
// length, finds nothing, and an equal text held elsewhere finds the view.
TEST(Attributes, FindMatchesEveryByteOfANameWhateverItsLength) {
  const size_t lengths[] = {1, 3, 4, 5, 7, 8, 9, 13, 15, 16, 17, 22, 24, 25};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('A' + i));
    auto c = newClass();
    Attributes owner(c->context);
    TypedAttribute<bool> view(owner, InternedName::intern(c->context, text));
    EXPECT_EQ(owner.find(std::string(text)), &view);
    for (size_t i = 0; i < n; ++i) {
      std::string other = text;
      other[i] = static_cast<char>(other[i] ^ 0x20);
      EXPECT_EQ(owner.find(other), nullptr) << "byte " << i;
    }
    EXPECT_EQ(owner.find(text.substr(0, n - 1)), nullptr);
    EXPECT_EQ(owner.find(text + "A"), nullptr);
  }
}

// A member's access flags, name and descriptor are read from its first six
// bytes: they come back as written, and a class cut anywhere in a field's
// or a method's bytes reads in error.
TEST(Attributes, AMembersFieldsAreReadWholeOrTheClassFails) {
  auto c = newClass();
  c->fields.adder("count", "I", FieldModifiers::Private | FieldModifiers::Static);
  c->methods.adder("run", "(J)V", MethodModifiers::Public | MethodModifiers::Final);
  const std::vector<unsigned char> bytes = writeClass(*c);
  auto r = readClass(bytes);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->fields.size(), 1);
  ASSERT_EQ(r->methods.size(), 1);
  EXPECT_EQ(r->fields[0].modifiers, FieldModifiers::Private | FieldModifiers::Static);
  EXPECT_EQ(r->fields[0].name, "count");
  EXPECT_EQ(r->fields[0].descriptor, "I");
  EXPECT_EQ(r->methods[0].modifiers, MethodModifiers::Public | MethodModifiers::Final);
  EXPECT_EQ(r->methods[0].name, "run");
  EXPECT_EQ(r->methods[0].descriptor, "(J)V");
  // Fields and methods come after the pool and the class's own header;
  // each member here is 8 bytes (no attributes), the class's attribute
  // count the last 2 bytes.
  const size_t members = bytes.size() - 2 - 2 * (2 + 8);
  for (size_t cut = members; cut < bytes.size(); ++cut) {
    bool ok = true;
    readClass(std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut), &ok);
    EXPECT_FALSE(ok) << "cut at " << cut - members << " into the members";
  }
}

// A raw attribute's name index and length are read from its six header
// bytes: a length past 255 (0x201, whose bytes swapped give a shorter one) and an unusual name come back
// whole, and a class cut anywhere in the last attribute's header or data, or claiming one byte more than it
// holds, reads in error.
TEST(Attributes, ARawAttributesHeaderIsReadWholeOrTheClassFails) {
  auto c = newClass();
  Attribute* blob = c->attributes.rawList.adder("Blob\xC3\xA9");
  std::vector<unsigned char> data(513);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  blob->info.set(data.data(), static_cast<unsigned>(data.size()));
  const std::vector<unsigned char> bytes = writeClass(*c);
  ASSERT_GT(bytes.size(), data.size() + 6);
  const size_t header = bytes.size() - data.size() - 6;

  auto r = readClass(bytes);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->attributes.rawList.size(), 1);
  const Attribute& read = r->attributes.rawList[0];
  EXPECT_EQ(read.name, "Blob\xC3\xA9");
  EXPECT_EQ(read.nameIndex, blob->nameIndex);
  ASSERT_EQ(read.info.length, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read.info.data));

  for (size_t cut = header; cut < bytes.size(); ++cut) {
    bool ok = true;
    readClass(std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut), &ok);
    EXPECT_FALSE(ok) << "cut at " << cut - header << " into the attribute";
  }
  std::vector<unsigned char> longer = bytes;
  longer[header + 5] = static_cast<unsigned char>(longer[header + 5] + 1);
  bool ok = true;
  readClass(longer, &ok);
  EXPECT_FALSE(ok);
}

// Attributes read from a stream that is not the class's own bytes (a table
// re-read from data the class no longer holds as read) are copied out of
// it: each keeps its own name and data, and the stream ends after the last.
TEST(Attributes, AttributesReadFromAnotherStreamCopyTheirData) {
  auto c = newClass();
  const u2 first = static_cast<u2>(c->pool.addUtf8("First"));
  const u2 second = static_cast<u2>(c->pool.addUtf8("Second"));
  const std::vector<unsigned char> bytes = {
      0,
      2,  // two attributes
      static_cast<unsigned char>(first >> 8),
      static_cast<unsigned char>(first),
      0,
      0,
      0,
      3,
      7,
      8,
      9,  // First
      static_cast<unsigned char>(second >> 8),
      static_cast<unsigned char>(second),
      0,
      0,
      0,
      0,  // Second
  };
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    ClassBytesStream s(std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut));
    Attributes table(c->context);
    s >> table;
    if (cut < bytes.size()) {
      EXPECT_TRUE(s.error);
      continue;
    }
    ASSERT_FALSE(s.error);
    EXPECT_EQ(s.remaining(), 0u);
    ASSERT_EQ(table.rawList.size(), 2);
    EXPECT_EQ(table.rawList[0].name, "First");
    EXPECT_FALSE(table.rawList[0].info.isView());
    ASSERT_EQ(table.rawList[0].info.length, 3u);
    EXPECT_EQ(std::vector<unsigned char>(table.rawList[0].info.data, table.rawList[0].info.data + 3),
              (std::vector<unsigned char>{7, 8, 9}));
    EXPECT_EQ(table.rawList[1].name, "Second");
    EXPECT_EQ(table.rawList[1].info.length, 0u);
  }
}

// Attributes still lying where they were read, one after another, are
// written in one copy: each one's own name index and data decide what is
// written, whatever the bytes around it say.
TEST(Attributes, RawAttributesAreWrittenFromTheirOwnNameAndData) {
  using Entry = std::pair<std::string, std::vector<unsigned char>>;
  using Entries = std::vector<Entry>;
  auto c = newClass();
  const Entries written = {{"A", {1, 2, 3}}, {"B", {4, 5}}, {"C", {6}}, {"D", {}}};
  for (const Entry& e : written) {
    c->attributes.rawList.adder(e.first)->info.set(e.second.data(), static_cast<unsigned>(e.second.size()));
  }
  const std::vector<unsigned char> bytes = writeClass(*c);
  static const unsigned char nine[] = {9, 9, 9};
  struct Case {
    const char* what;
    std::function<void(Class&)> change;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {"untouched", [](Class&) {}, written},
      {"the second renamed",
       [](Class& k) { k.attributes.rawList[1].nameIndex = static_cast<u2>(k.pool.addUtf8("C")); },
       {{"A", {1, 2, 3}}, {"C", {4, 5}}, {"C", {6}}, {"D", {}}}},
      {"the second a shorter view of its data",
       [](Class& k) {
         Buffer& info = k.attributes.rawList[1].info;
         info.view(info.data, 1);
       },
       {{"A", {1, 2, 3}}, {"B", {4}}, {"C", {6}}, {"D", {}}}},
      {"the second given other data",
       [](Class& k) { k.attributes.rawList[1].info.set(nine, 3); },
       {{"A", {1, 2, 3}}, {"B", {9, 9, 9}}, {"C", {6}}, {"D", {}}}},
      {"the first given other data",
       [](Class& k) { k.attributes.rawList[0].info.set(nine, 1); },
       {{"A", {9}}, {"B", {4, 5}}, {"C", {6}}, {"D", {}}}},
      {"the third dropped",
       [](Class& k) { k.attributes.rawList.invalidate(2); },
       {{"A", {1, 2, 3}}, {"B", {4, 5}}, {"D", {}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = readClass(bytes);
    k.change(*r);
    bool ok = false;
    auto back = readClass(writeClass(*r, &ok));
    ASSERT_TRUE(ok);
    Entries entries;
    for (auto it = back->attributes.rawList.cbegin(); it != back->attributes.rawList.cend(); ++it) {
      const Buffer& info = (*it)->info;
      entries.emplace_back(std::string((*it)->name),
                           std::vector<unsigned char>(info.data, info.data + info.length));
    }
    EXPECT_EQ(entries, k.expected);
  }
}
