/*
 * Builds small classes in memory, writes them, reads them back and compares the bytes or the
 * model, so that data lost or invented on the way shows up. The usual path is a Class filled
 * through its adder calls, writeClass to get bytes, and readClass to get a second model that may
 * be changed and written again. Checks on raw bytes and indices depend on the order of the calls
 * that add constants, because pool entries are numbered in that order. Further tests cover refused
 * writes, which leave the output empty, and the lifetime of names, which are views of text held
 * elsewhere.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ClassTestSupport.h"

using namespace RUD;
using Bytes = std::vector<unsigned char>;

TEST(Class, BadMagicLeavesTheDefaults) {
  bool ok = true;
  // The last magic byte is 0xBF where 0xBE belongs. The bytes after it give version 0x34, which is
  // 52, so finding 61 below shows that nothing behind the bad magic reached the model.
  auto c = readClass(Bytes{0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 0x34, 0, 1}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(c->version.minor, 0);
  EXPECT_EQ(c->version.major, 61);
  EXPECT_EQ(c->pool.slotCount(), 1u);
  EXPECT_EQ(c->name, "");
  EXPECT_EQ(c->modifiers.value, 0xFFFF);
  EXPECT_TRUE(c->methods.empty());
}

TEST(Class, CreatedClassBytes) {
  Class c(49, "A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  bool ok = false;
  Bytes bytes = writeClass(c, &ok);
  ASSERT_TRUE(ok);
  // The slot count is one more than the number of entries, because slot 0 is never used: four
  // entries give 5. Each Utf8 text comes before the Class constant that points to it, so A is #1
  // with its Class at #2, and java/lang/Object is #3 with its Class at #4.
  Bytes expected = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x31, 0, 5,  // magic, version 49, 5 slots
                    1,    0,    1,    'A',  7, 0, 1,              // Utf8 A, Class #1
                    1,    0,    16};
  for (char ch : std::string("java/lang/Object")) {
    expected.push_back(static_cast<unsigned char>(ch));
  }
  // After the super index come four u2 counts, all zero: interfaces, fields, methods and class
  // attributes.
  Bytes tail = {7, 0, 3,           // Class #3
                0, 1, 0, 2, 0, 4,  // public, this #2, super #4
                0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(bytes, expected);
}

TEST(Class, NamesResolveThroughClassConstantsOnly) {
  Class c(52, "p/A", ClassModifiers::Public | ClassModifiers::Super);
  Bytes bytes = writeClass(c);
  auto r = readClass(bytes);
  EXPECT_EQ(r->name, "p/A");
  // No extends call was made, so super_class is written as 0 and there is no constant to take a
  // name from.
  EXPECT_EQ(r->superName, "");
  EXPECT_EQ(r->superIndex, 0);
  EXPECT_EQ(r->version.major, 52);
  EXPECT_EQ(writeClass(*r), bytes);

  // this_class naming the Utf8 entry instead of the Class entry.
  Bytes patched = bytes;
  // With no interfaces, members or attributes, the class ends in this_class, super_class and four
  // zero counts, six u2 values or 12 bytes. The offset is therefore the high byte of this_class,
  // and the byte after it is the low one, changed from 2 (the Class entry) to 1 (its Utf8 text).
  size_t thisClass = patched.size() - 12;
  patched[thisClass + 1] = 1;
  EXPECT_EQ(readClass(patched)->name, "");
}

TEST(Class, MembersAndTheirPlaceholders) {
  Class c(49, "A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  c.implements("java/io/Serializable");
  c.fields.adder("f", "J", FieldModifiers::Private);
  c.methods.adder("m", "(I)V", MethodModifiers::Public | MethodModifiers::Abstract);
  auto r = readClass(writeClass(c));
  ASSERT_EQ(r->interfaces.size(), 1);
  EXPECT_EQ(r->interfaces[0].name, "java/io/Serializable");
  EXPECT_EQ(r->fields[0].name, "f");
  EXPECT_EQ(r->fields[0].descriptor, "J");
  EXPECT_EQ(r->fields[0].modifiers.value, FieldModifiers::Private);
  EXPECT_EQ(r->methods[0].descriptor, "(I)V");
  // Index 1 is past the single method. The lookup answers with the shared Invalid object instead
  // of failing, so callers can read an empty name from it; the address comparison proves it is
  // that very object.
  EXPECT_EQ(&r->methods[1], &Method::Invalid);
  EXPECT_EQ(r->methods[1].name, "");
  EXPECT_EQ(r->fields[1].name, "");
  EXPECT_EQ(r->interfaces[1].name, "");
}

TEST(Class, CreationFailuresRecordTheirMessageAndRefuseTheWrite) {
  // Each case fills the pool so that its own addition is the one refused
  // (a nested addition that fails first records its own message instead).
  struct Case {
    // A pool of 65534 slots already refuses one more Utf8, so an addition that needs just a text
    // fails there at once. 65533 leaves room for a single entry: an interface, superclass or
    // exception gets its Utf8 text in, and then the Class constant that should point to it is
    // refused.
    size_t slots;
    std::function<void(Class&)> prepare;
    std::function<void(Class&)> add;
    const char* message;
  } cases[] = {
      {65534, nullptr, [](Class& c) { c.fields.adder("f", "I", FieldModifiers::Public); },
       "Failed adding Field  \"f(I)\". Too many constant pool entries."},
      {65534, nullptr, [](Class& c) { c.methods.adder("m", "()V", MethodModifiers::Public); },
       "Failed adding Method  \"m(()V)\". Too many constant pool entries."},
      {65533, nullptr, [](Class& c) { c.implements("I"); },
       "Failed adding Interface \"I\". Too many constant pool entries."},
      {65533, nullptr, [](Class& c) { c.extends("S"); },
       "Failed adding Class \"S\". Too many constant pool entries."},
      {65534, nullptr, [](Class& c) { c.attributes.rawList.adder("Attr"); },
       "Failed adding Attribute's name: \"Attr\". Too many constant pool entries."},
      {65533, [](Class& c) { c.methods.adder("m", "()V", 0)->exceptions.preAddition(); },
       [](Class& c) { c.methods[0].exceptions.preAddition().adder("E"); },
       "Failed adding Exception's name: \"E\". Too many constant pool entries."},
  };
  for (const Case& k : cases) {
    Class c(49, "A", ClassModifiers::Public);
    // Runs before the pool is filled, so the method and what preAddition sets up already have
    // their slots and only the call under test meets the limit.
    if (k.prepare) {
      k.prepare(c);
    }
    // Each turn adds a different integer, which takes one slot. The class name has used two
    // entries, so the count starts at 3 and the loop ends exactly at k.slots.
    for (int i = 0; c.pool.slotCount() < k.slots; ++i) {
      c.pool.addInteger(i);
    }
    // The filling itself must not record an error, or the message compared below could come from
    // it.
    ASSERT_FALSE(c.hadError());
    k.add(c);
    EXPECT_EQ(c.errorMessage(), k.message);
    bool ok = true;
    EXPECT_TRUE(writeClass(c, &ok).empty());
    EXPECT_FALSE(ok);
  }
  Class c(49, "A", ClassModifiers::Public);
  for (int i = 0; c.pool.slotCount() < 65534; ++i) {
    c.pool.addInteger(i);
  }
  // A refused field is still returned and still counted in the list. Its name index is 0xFFFF,
  // which marks that no constant was stored for it.
  Field* f = c.fields.adder("f", "I", FieldModifiers::Public);
  EXPECT_EQ(f->nameIndex, 0xFFFF);
  EXPECT_EQ(c.fields.size(), 1);
}

TEST(Class, AnyRecordedErrorRefusesTheWrite) {
  Class c(49, "A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  // The class is otherwise complete and could be written, so the recorded error alone has to stop
  // the output.
  c.markError(false, "something went wrong");
  RUD::ClassBytesStream out;
  out << c;
  EXPECT_TRUE(out.error);
  EXPECT_TRUE(out.bytes.empty());
}

TEST(Class, CodeIsReadIntoItsTablesAndWrittenBackAsRead) {
  Class c(49, "A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  Method* m = c.methods.adder("m", "()V", MethodModifiers::Public);
  Attribute* code = m->attributes.rawList.adder("Code");
  // The index goes into the data below as a single low byte after a fixed zero, so it has to stay
  // under 256. It does, as the pool holds only a handful of entries here.
  int lnt = c.pool.addUtf8("LineNumberTable");
  const unsigned char data[] = {0,    2, 0, 1,  // max_stack, max_locals
                                0,    0, 0, 1,
                                0xB1,  // code: return
                                0,    1, 0, 0,
                                0,    1, 0, 0,
                                0,    0,  // one handler
                                0,    1, 0, static_cast<unsigned char>(lnt),
                                0,    0, 0, 6,
                                0,    1, 0, 0,
                                0,    7};
  code->info.set(data, sizeof data);
  Bytes bytes = writeClass(c);
  auto r = readClass(bytes);
  // Nothing has looked at the code yet: it stays the bytes read, written back as they are.
  EXPECT_FALSE(r->methods[0].code.isLoaded());
  EXPECT_EQ(writeClass(*r), bytes);
  EXPECT_FALSE(r->methods[0].code.isLoaded());
  // Dereferencing code is what parses it: isLoaded was false just before and is true right after.
  // Writing the class did not trigger this.
  const Code& rc = *r->methods[0].code;
  EXPECT_TRUE(r->methods[0].code.isLoaded());
  EXPECT_TRUE(rc.isIntact());
  EXPECT_EQ(rc.max_stack.value, 2);
  EXPECT_EQ(rc.max_locals.value, 1);
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc.buffer.code.data()[0], 0xB1);
  ASSERT_EQ(rc.exceptionTable.size(), 1);
  // toBc turns the handler's stored position back into a bytecode offset. The range is 0 to 1 with
  // the end excluded, which covers the single return instruction.
  EXPECT_EQ(rc.buffer.toBc(rc.exceptionTable[0].start), 0);
  EXPECT_EQ(rc.buffer.toBc(rc.exceptionTable[0].end), 1);
  EXPECT_EQ(rc.attributes.rawList[0].name, "LineNumberTable");
  EXPECT_EQ(rc.method, &r->methods[0]);
  EXPECT_EQ(writeClass(*r), bytes);

  // Cut short or with bytes left over: the JVM would refuse it, and so does the writer.
  for (unsigned length : {static_cast<unsigned>(sizeof data) - 1, static_cast<unsigned>(sizeof data) + 1}) {
    unsigned char changed[sizeof data + 1] = {};
    std::copy(data, data + sizeof data, changed);
    code->info.set(changed, length);
    auto broken = readClass(writeClass(c));
    EXPECT_FALSE(broken->methods[0].code->isIntact());
    bool ok = true;
    EXPECT_TRUE(writeClass(*broken, &ok).empty());
    EXPECT_FALSE(ok);
  }
}

// A member's name or descriptor cannot be set to a string's text: the view
// would outlive a temporary.
static_assert(!std::is_assignable<decltype(Method::name)&, std::string>::value, "a string would dangle");
static_assert(!std::is_assignable<decltype(Method::descriptor)&, const std::string&>::value,
              "a string would dangle");
// A string_view does not tell who owns its text, so it is refused as well. New text has to go
// through InternedName::intern with the member's context.
static_assert(!std::is_assignable<decltype(Field::name)&, std::string_view>::value, "a view would dangle");

TEST(Class, MemberNamesAreViewsOfThePoolUntilChanged) {
  Class c(52, "p/A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  // Made with names from temporaries: the member views the pool's texts.
  Method* made =
      c.methods.adder(std::string("run") + "Task", std::string("(J)") + "V", MethodModifiers::Public);
  Field* field = c.fields.adder(std::string("count"), std::string("I"), FieldModifiers::Private);
  // EXPECT_EQ compares two const char pointers by address, not by text. An equal copy held
  // anywhere outside the pool would fail here.
  EXPECT_EQ(made->name.data(), c.pool.utf8View(made->nameIndex).data());
  EXPECT_EQ(field->descriptor.data(), c.pool.utf8View(field->descriptorIndex).data());
  auto r = readClass(writeClass(c));
  struct Case {
    const char* what;
    InternedName text;
    int index;
    const char* expected;
  };
  const Method& m = r->methods[0];
  const Field& f = r->fields[0];
  const Case cases[] = {
      {"method name", m.name, m.nameIndex, "runTask"},
      {"method descriptor", m.descriptor, m.descriptorIndex, "(J)V"},
      {"field name", f.name, f.nameIndex, "count"},
      {"field descriptor", f.descriptor, f.descriptorIndex, "I"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.text, k.expected) << k.what;
    EXPECT_EQ(k.text.data(), r->pool.utf8View(k.index).data()) << k.what << " is a copy";
  }
}

TEST(Class, AMemberNameSetFromATemporaryOutlivesIt) {
  // The class that was built and the bytes written from it are gone when the lambda returns, so
  // whatever r's names point to has to live with r.
  auto r = [] {
    Class c(52, "p/A", ClassModifiers::Public);
    c.extends("java/lang/Object");
    c.methods.adder("m", "()V", MethodModifiers::Public);
    return readClass(writeClass(c));
  }();
  Method& m = r->methods[0];
  {
    // At 40 characters the text is too long for the inline buffer of the common std::string
    // implementations, so it sits in heap memory that is released at the end of the block.
    std::string renamed(40, 'n');
    std::string changed = "(Ljava/lang/String;Ljava/lang/Object;)V";
    m.name = InternedName::intern(m.context, renamed);
    m.descriptor = InternedName::intern(m.context, changed);
    // Assigning the same length overwrites the characters in place. A name still pointing into
    // these strings would read as x, even if the released memory happened to keep its content.
    renamed.assign(renamed.size(), 'x');
    changed.assign(changed.size(), 'x');
  }
  EXPECT_EQ(m.name, std::string(40, 'n'));
  EXPECT_EQ(m.descriptor, "(Ljava/lang/String;Ljava/lang/Object;)V");
  // Only the indices are written: the class comes back as it was.
  EXPECT_EQ(readClass(writeClass(*r))->methods[0].name, "m");
}

TEST(Class, AClassReadFromAWholeStreamTakesItsBytesAndACopyOtherwise) {
  Class c(52, "p/A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  c.methods.adder("m", "()V", MethodModifiers::Public);
  const Bytes bytes = writeClass(c);
  // With a prefix of 3 the class begins behind three 0x77 bytes, so it is only part of the stream.
  // The bytes written at the end must not contain that prefix.
  for (size_t prefix : {0u, 3u}) {
    Bytes input(prefix, 0x77);
    input.insert(input.end(), bytes.begin(), bytes.end());
    auto r = std::make_unique<Class>();
    {
      ClassBytesStream in(input);
      in >> seek(static_cast<int32_t>(prefix)) >> *r;
      ASSERT_FALSE(in.error) << prefix;
      // From the start the stream hands its bytes over (nothing is copied
      // a second time); from a later position it keeps them.
      EXPECT_EQ(in.bytes.size(), prefix == 0 ? 0u : input.size()) << prefix;
    }
    // The stream is gone: the texts and raw attributes the class views live on.
    EXPECT_EQ(r->methods[0].name, "m") << prefix;
    EXPECT_EQ(writeClass(*r), bytes) << prefix;
  }
}

namespace {

// A member as the model holds it: flags, name, descriptor and each
// attribute's name and data (placeholders left out).
std::string describeMember(const Class& c, u2 flags, u2 name, u2 descriptor, const Attributes& table) {
  // Name and descriptor are looked up through their indices, since those are what a write stores;
  // a member's name view may still show the old text after its index was changed. Method a below,
  // with flags 0x0401 and attribute X, gives "1025 a()V X=1,2,".
  std::string d = std::to_string(flags) + " " + std::string(c.pool.utf8View(name)) +
                  std::string(c.pool.utf8View(descriptor));
  for (auto it = table.rawList.cbegin(); it != table.rawList.cend(); ++it) {
    if (*it == &Attribute::Invalid) {
      continue;
    }
    d += " " + std::string(c.pool.utf8View((*it)->nameIndex)) + "=";
    for (u4 i = 0; i < (*it)->info.length; ++i) {
      d += std::to_string((*it)->info.data[i]) + ",";
    }
  }
  return d;
}

// Leaving out the Invalid placeholders lets a model with a dropped member compare equal to the
// shorter list read back from its bytes. The order of the members counts in that comparison.
std::vector<std::string> describeMembers(const Class& c) {
  std::vector<std::string> all;
  for (auto it = c.fields.cbegin(); it != c.fields.cend(); ++it) {
    if (*it != &Field::Invalid) {
      all.push_back("field " + describeMember(c, (*it)->modifiers.value, (*it)->nameIndex,
                                              (*it)->descriptorIndex, (*it)->attributes));
    }
  }
  for (auto it = c.methods.cbegin(); it != c.methods.cend(); ++it) {
    if (*it != &Method::Invalid) {
      all.push_back("method " + describeMember(c, (*it)->modifiers.value, (*it)->nameIndex,
                                               (*it)->descriptorIndex, (*it)->attributes));
    }
  }
  return all;
}

}  // namespace

// Members still lying where they were read, one after another, are written
// in one copy: each one's own flags, indices and attributes decide what is
// written, whatever the bytes around it say.
TEST(Class, MembersAreWrittenFromTheirOwnFields) {
  Class c(49, "A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  auto attribute = [](Attributes& table, const char* name, std::vector<unsigned char> data) {
    table.rawList.adder(name)->info.set(data.data(), static_cast<unsigned>(data.size()));
  };
  attribute(c.fields.adder("f", "I", FieldModifiers::Private)->attributes, "X", {8});
  c.fields.adder("g", "J", FieldModifiers::Private);
  attribute(c.fields.adder("h", "Z", FieldModifiers::Private)->attributes, "X", {9});
  const u2 abstractFlags = MethodModifiers::Public | MethodModifiers::Abstract;
  attribute(c.methods.adder("a", "()V", abstractFlags)->attributes, "X", {1, 2});
  // The member most cases change lies between two others and has two attributes, so a change to it
  // has unchanged neighbours on both sides.
  Method* b = c.methods.adder("b", "(I)V", abstractFlags);
  attribute(b->attributes, "X", {3});
  attribute(b->attributes, "Y", {4, 5, 6});
  attribute(c.methods.adder("d", "()I", abstractFlags)->attributes, "X", {7});
  // No member uses these two texts yet. They are the ones the rename and descriptor cases ask the
  // pool for later.
  c.pool.addUtf8("n");
  c.pool.addUtf8("(J)V");
  const Bytes bytes = writeClass(c);
  // Static, so that lambdas without a capture can use it. It has the same length as the {3} it
  // replaces, so the attribute's size does not give the change away and only its content differs.
  static const unsigned char other[] = {0xEE};
  struct Case {
    const char* what;
    std::function<void(Class&)> change;
  };
  const std::vector<Case> cases = {
      {"untouched", [](Class&) {}},
      {"the second method renamed",
       [](Class& k) { k.methods[1].nameIndex = static_cast<u2>(k.pool.addUtf8("n")); }},
      {"the second method given another descriptor",
       [](Class& k) { k.methods[1].descriptorIndex = static_cast<u2>(k.pool.addUtf8("(J)V")); }},
      {"the second method given other flags", [](Class& k) { k.methods[1].modifiers.value ^= 0x0010; }},
      {"the second method's last attribute dropped",
       [](Class& k) { k.methods[1].attributes.rawList.invalidate(1); }},
      {"the second method's first attribute given other data",
       [](Class& k) { k.methods[1].attributes.rawList[0].info.set(other, 1); }},
      {"the second method dropped", [](Class& k) { k.methods.invalidate(1); }},
      {"the first field's attribute renamed",
       [](Class& k) { k.fields[0].attributes.rawList[0].nameIndex = static_cast<u2>(k.pool.addUtf8("Y")); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh read for each case puts the members back where they were read and keeps one case's
    // change out of the next.
    auto r = readClass(bytes);
    k.change(*r);
    // Taken before the write, so that the output is held against the model as it was handed to the
    // writer.
    const std::vector<std::string> expected = describeMembers(*r);
    bool ok = false;
    const Bytes out = writeClass(*r, &ok);
    ASSERT_TRUE(ok);
    // Only here must the bytes be identical. The changed classes are compared by what they mean
    // after being read again.
    if (std::string(k.what) == "untouched") {
      EXPECT_EQ(out, bytes);
    }
    EXPECT_EQ(describeMembers(*readClass(out)), expected);
  }
}

// A member whose attribute views bytes the class does not keep (nothing
// before them to compare) is written from its fields; under the address
// sanitizer a look before the data would fail.
TEST(Class, AMemberWhoseAttributeViewsOtherBytesIsWrittenFromItsFields) {
  Class c(49, "A", ClassModifiers::Public);
  c.extends("java/lang/Object");
  c.methods.adder("a", "()V", MethodModifiers::Public | MethodModifiers::Abstract)
      ->attributes.rawList.adder("X")
      ->info.set(std::vector<unsigned char>{1, 2}.data(), 2);
  auto r = readClass(writeClass(c));
  // In a class file the six bytes before an attribute's data are its name index and length. These
  // three bytes start a heap block of their own, so nothing of the kind precedes them. The vector
  // has to outlive the write below, which reads through the view.
  const std::vector<unsigned char> elsewhere{7, 8, 9};
  r->methods[0].attributes.rawList[0].info.view(elsewhere.data(), 3);
  bool ok = false;
  auto back = readClass(writeClass(*r, &ok));
  ASSERT_TRUE(ok);
  const Buffer& x = back->methods[0].attributes.rawList[0].info;
  EXPECT_EQ(std::vector<unsigned char>(x.data, x.data + x.length), elsewhere);
}
