#include "classfile/ConstPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

using namespace RUD;
using Bytes = std::vector<unsigned char>;

namespace {

// Assembles pool bytes entry by entry, as a class file holds them.
struct PoolBytes {
  ClassBytesStream s;
  uint16_t count = 1;
  PoolBytes() { s << static_cast<u2>(0); }
  PoolBytes& utf8(const std::string& t) {
    s << static_cast<u1>(1) << t;
    ++count;
    return *this;
  }
  PoolBytes& ref(u1 tag, u2 index) {
    s << tag << index;
    ++count;
    return *this;
  }
  PoolBytes& ref2(u1 tag, u2 a, u2 b) {
    s << tag << a << b;
    ++count;
    return *this;
  }
  PoolBytes& handle(u1 kind, u2 index) {
    s << static_cast<u1>(15) << kind << index;
    ++count;
    return *this;
  }
  PoolBytes& longValue(u4 high, u4 low) { return large(5, high, low); }
  // A Long (5) or Double (6) of these bits: two slots.
  PoolBytes& large(u1 tag, u4 high, u4 low) {
    s << tag << high << low;
    count += 2;
    return *this;
  }
  // Patches the count and rewinds for reading.
  ClassBytesStream& done() {
    s << abs_seek(0) << count << abs_seek(0);
    return s;
  }
};

void fill(ConstPool& pool, size_t slots) {
  for (int i = 0; pool.slotCount() < slots; ++i) {
    ASSERT_NE(pool.addInteger(i), -1);
  }
}

// One add of a table of cases: the slot it must answer and how many slots it
// may add.
struct AddCase {
  const char* what;
  std::function<int(ConstPool&)> add;
  int expected;
  size_t added;
};

// How a pool's adds find what it holds: by scanning the slots of the kind
// (a class's first adds), by the key index from the first add, or by scans
// that give way to the index after the first add of a case.
enum class LookUp { SCANS, INDEX, SWITCH };
const LookUp kLookUps[] = {LookUp::SCANS, LookUp::INDEX, LookUp::SWITCH};

const char* nameOf(LookUp l) {
  return l == LookUp::SCANS ? ", scans" : l == LookUp::INDEX ? ", indexed" : ", scans then indexed";
}
void lookUpBy(ConstPool& pool, LookUp l) {
  pool.limitScans(l == LookUp::INDEX ? 0 : std::numeric_limits<size_t>::max());
}
// A pool read from class-file bytes, its adds looking up as `l` says.
struct LookingUpPool {
  Context ctx;
  ConstPool pool{&ctx};
  bool readFailed = false;
  LookingUpPool(ClassBytesStream& s, LookUp l) {
    s >> pool;
    readFailed = s.error;
    lookUpBy(pool, l);
  }
  LookingUpPool(const Bytes& bytes, LookUp l) {
    ClassBytesStream s(bytes);
    s >> pool;
    readFailed = s.error;
    lookUpBy(pool, l);
  }
};
// After the first add: a switching pool indexes from the next add on.
void afterFirstAdd(ConstPool& pool, LookUp l) {
  if (l == LookUp::SWITCH) {
    pool.limitScans(0);
  }
}

}  // namespace

TEST(ConstPool, NewPoolWritesCountOne) {
  Context ctx;
  ConstPool pool(&ctx);
  ClassBytesStream s;
  s << pool;
  EXPECT_EQ(s.bytes, (Bytes{0, 1}));
}

TEST(ConstPool, AddsFindEqualConstants) {
  Context ctx;
  ConstPool pool(&ctx);
  int a = pool.addUtf8("x");
  EXPECT_EQ(pool.addUtf8("x"), a);
  EXPECT_EQ(pool.slotCount(), 2u);
  EXPECT_EQ(pool.addInteger(-1), 2);
  EXPECT_EQ(ConstantInteger(0xFFFFFFFFu).hash(), "INT##4294967295");
  EXPECT_EQ(ConstantLong(~0ull).hash(), "LNG##18446744073709551615");
  int l = pool.addLong(5);
  EXPECT_EQ(l, 3);
  EXPECT_EQ(pool.slotCount(), 5u);
  EXPECT_EQ(pool.addLong(5), l);
  EXPECT_EQ(pool[4].entry, nullptr);  // the gap
  EXPECT_EQ(&pool[5], &ConstPoolElementRef::Invalid);
  EXPECT_EQ(pool.get<ConstantLong>(3).value, 5u);
  EXPECT_EQ(&pool.get<ConstantUtf8>(3), &ConstantUtf8::Invalid);
}

// Adds are given views into one longer text: each takes only what it is
// shown, and the pool comes out as one given separate strings.
TEST(ConstPool, AddsGivenViewsTakeOnlyTheViewedText) {
  using View = std::string_view;
  using Add = int (*)(ConstPool&, View, View, View);
  const Add adds[] = {
      [](ConstPool& p, View c, View, View) { return p.addUtf8(c); },
      [](ConstPool& p, View c, View, View) { return p.addClass(c); },
      [](ConstPool& p, View, View n, View) { return p.addString(n); },
      [](ConstPool& p, View, View, View d) { return p.addMethodType(d); },
      [](ConstPool& p, View c, View, View) { return p.addModule(c); },
      [](ConstPool& p, View c, View, View) { return p.addPackage(c); },
      [](ConstPool& p, View, View n, View d) { return p.addNameAndType(n, d); },
      [](ConstPool& p, View c, View n, View d) { return p.addFieldRef(c, n, d); },
      [](ConstPool& p, View c, View n, View d) { return p.addMethodRef(c, n, d); },
      [](ConstPool& p, View c, View n, View d) { return p.addInterfaceMethodRef(c, n, d); },
      [](ConstPool& p, View, View n, View d) { return p.addDynamic(0, n, d); },
      [](ConstPool& p, View, View n, View d) { return p.addInvokeDynamic(1, n, d); },
  };
  const std::string whole = "a/Bf(I)Vz";
  const View all(whole);
  const std::string owner = "a/B";
  const std::string name = "f";
  const std::string descriptor = "(I)V";
  Bytes written[2];
  for (int viewed : {0, 1}) {
    Context ctx;
    ConstPool pool(&ctx);
    for (Add add : adds) {
      const int index = viewed != 0 ? add(pool, all.substr(0, 3), all.substr(3, 1), all.substr(4, 4))
                                    : add(pool, owner, name, descriptor);
      EXPECT_GT(index, 0);
    }
    EXPECT_FALSE(ctx.error) << ctx.message;
    ClassBytesStream out;
    out << pool;
    written[viewed] = out.bytes;
  }
  EXPECT_EQ(written[1], written[0]);
}

TEST(ConstPool, FieldRefPlacesWhatItNamesFirst) {
  Context ctx;
  ConstPool pool(&ctx);
  EXPECT_EQ(pool.addFieldRef("a/B", "f", "I"), 6);
  EXPECT_EQ(pool.get<ConstantUtf8>(1).text, "a/B");
  EXPECT_EQ(pool.get<ConstantClass>(2).textIndex, 1);
  EXPECT_EQ(pool.get<ConstantUtf8>(3).text, "f");
  EXPECT_EQ(pool.get<ConstantUtf8>(4).text, "I");
  EXPECT_EQ(pool.get<ConstantNameAndType>(5).descriptorIndex, 4);
  const ConstantFieldRef& ref = pool.get<ConstantFieldRef>(6);
  EXPECT_EQ(ref.classIndex, 2);
  EXPECT_EQ(ref.nameAndTypeIndex, 5);
  EXPECT_EQ(ConstPool::constantIndex(ref), 6);
  EXPECT_EQ(pool.addMethodRef("a/B", "f", "I"), 7);
  EXPECT_EQ(pool.addInterfaceMethodRef("a/B", "f", "I"), 8);
  EXPECT_EQ(pool.addFieldRef("a/B", "f", "I"), 6);
}

// Texts holding the key separator must not make two members one constant.
TEST(ConstPool, MemberKeysCannotCollide) {
  Context ctx;
  ConstPool pool(&ctx);
  int first = pool.addMethodRef("a##b", "c", "()V");
  int second = pool.addMethodRef("a", "b##c", "()V");
  EXPECT_NE(first, second);
  EXPECT_EQ(pool.get<ConstantMethodRef>(second).className, "a");
  EXPECT_NE(pool.addNameAndType("a##b", "c"), pool.addNameAndType("a", "b##c"));
  EXPECT_NE(pool.addInvokeDynamic(1, "a##b", "c"), pool.addInvokeDynamic(1, "a", "b##c"));
}

// Floats and doubles are one constant only when their bits are equal.
TEST(ConstPool, FloatingConstantsAreKeyedByTheirBits) {
  Context ctx;
  ConstPool pool(&ctx);
  const float one = 1.0f;
  const float next = std::nextafter(one, 2.0f);
  // The rounded text cannot tell them apart...
  EXPECT_EQ(StringUtil::fromFloat(one), StringUtil::fromFloat(next));
  // ...their keys do.
  EXPECT_NE(pool.addFloat(one), pool.addFloat(next));
  EXPECT_NE(pool.addFloat(0.0f), pool.addFloat(-0.0f));
  EXPECT_EQ(pool.addFloat(one), pool.addFloat(1.0f));
  const double d = 0.1;
  EXPECT_EQ(StringUtil::fromDouble(d), StringUtil::fromDouble(std::nextafter(d, 1.0)));
  EXPECT_NE(pool.addDouble(d), pool.addDouble(std::nextafter(d, 1.0)));
  EXPECT_NE(pool.addDouble(0.0), pool.addDouble(-0.0));
  EXPECT_EQ(pool.addDouble(std::numeric_limits<double>::quiet_NaN()),
            pool.addDouble(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(StringUtil::fromFloat(-0.0f), "-0");
  EXPECT_EQ(StringUtil::fromDouble(1e20), "1e+20");
  EXPECT_EQ(StringUtil::fromInt(-12), "-12");
}

TEST(ConstPool, MethodHandleKeyFollowsItsRawIndex) {
  Context ctx;
  ConstPool pool(&ctx);
  int target = pool.addMethodRef("a/B", "m", "()V");
  int h = pool.addMethodHandle(6, static_cast<u2>(target));
  EXPECT_EQ(pool.addMethodHandle(6, static_cast<u2>(target)), h);
  EXPECT_NE(pool.addMethodHandle(6, static_cast<u2>(target + 1)), h);
  EXPECT_EQ(ConstantMethodHandle(6, 9).hash(), "MHDL##6##9");
}

TEST(ConstPool, SlotLimit) {
  Context ctx;
  ConstPool pool(&ctx);
  fill(pool, 65532);
  // 65532 slots leave room for one Long.
  EXPECT_EQ(pool.addLong(-7), 65532);
  EXPECT_EQ(pool.slotCount(), 65534u);

  ConstPool other(&ctx);
  fill(other, 65533);
  EXPECT_EQ(other.addLong(1ll << 40), -1);
  EXPECT_EQ(other.addDouble(2.5), -1);
  EXPECT_EQ(other.addUtf8("fresh"), 65533);
  EXPECT_EQ(other.slotCount(), 65534u);
  // Full: even a constant the pool holds is refused.
  EXPECT_EQ(other.addUtf8("fresh"), -1);
  EXPECT_EQ(other.addInteger(0), -1);
  EXPECT_FALSE(ctx.error);
}

TEST(ConstPool, FullPoolRecordsTheBuildingConstructorsMessage) {
  Context ctx;
  ConstPool pool(&ctx);
  fill(pool, 65533);
  // The name still fits; the Class entry itself is refused without a message.
  EXPECT_EQ(pool.addClass("p/Q"), -1);
  EXPECT_FALSE(ctx.error);
  EXPECT_EQ(pool.slotCount(), 65534u);

  // A nested addition fails first, so its own message is the one kept.
  struct Case {
    std::function<int(ConstPool&)> add;
    const char* message;
  } cases[] = {
      {[](ConstPool& p) { return p.addClass("p/R"); }, "Failed adding Class' name: \"p/R\"."},
      {[](ConstPool& p) { return p.addString("s"); }, "Failed adding String: \"s\"."},
      {[](ConstPool& p) { return p.addMethodType("()V"); }, "Failed adding method type \"()V\"."},
      {[](ConstPool& p) { return p.addModule("m"); }, "Failed adding Module's name: \"m\"."},
      {[](ConstPool& p) { return p.addPackage("p"); }, "Failed adding Package's name: \"p\"."},
      {[](ConstPool& p) { return p.addNameAndType("n", "I"); }, "Failed adding type \"n(I)\"."},
      {[](ConstPool& p) { return p.addFieldRef("C", "n", "I"); }, "Failed adding Class' name: \"C\"."},
      {[](ConstPool& p) { return p.addDynamic(0, "n", "I"); }, "Failed adding type \"n(I)\"."},
  };
  for (const Case& c : cases) {
    ctx.error = false;
    ctx.message.clear();
    EXPECT_EQ(c.add(pool), -1);
    EXPECT_EQ(ctx.message, std::string(c.message) + " Too many constant pool entries.");
  }
  // The first message of a class stays.
  pool.addMethodRef("C", "n", "()V");
  EXPECT_EQ(ctx.message, "Failed adding type \"n(I)\". Too many constant pool entries.");
}

TEST(ConstPool, MemberReferenceMessages) {
  struct Case {
    std::function<int(ConstPool&)> add;
    const char* message;
  } cases[] = {
      {[](ConstPool& p) { return p.addFieldRef("C", "n", "I"); },
       "Failed adding field reference \"C.n(I)\"."},
      {[](ConstPool& p) { return p.addMethodRef("C", "n", "I"); },
       "Failed adding method reference \"C.n(I)\"."},
      {[](ConstPool& p) { return p.addInterfaceMethodRef("C", "n", "I"); },
       "Failed adding interface method reference \"C.n(I)\"."},
      {[](ConstPool& p) { return p.addInvokeDynamic(0, "n", "I"); },
       "Failed adding invoke dynamic method \"n(I)\"."},
      {[](ConstPool& p) { return p.addDynamic(0, "n", "I"); }, "Failed adding dynamic constant \"n(I)\"."},
  };
  for (const Case& c : cases) {
    // The class and the name are found; the descriptor takes the last
    // slot, so the name-and-type entry is refused silently and the
    // reference records its own message.
    Context ctx;
    ConstPool pool(&ctx);
    pool.addClass("C");
    pool.addUtf8("n");
    fill(pool, 65533);
    EXPECT_EQ(c.add(pool), -1);
    EXPECT_EQ(ctx.message, std::string(c.message) + " Too many constant pool entries.");
  }
}

TEST(ConstPool, ReadPoolResolvesOnFirstUseAndWritesBackIdentical) {
  PoolBytes b;
  b.utf8("java/lang/Object")
      .ref(7, 1)
      .utf8("<init>")
      .utf8("()V")
      .ref2(12, 3, 4)
      .ref2(10, 2, 5)
      .longValue(1, 2)
      .utf8("");
  ClassBytesStream& s = b.done();
  Bytes original = s.bytes;
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  ASSERT_FALSE(s.error);
  EXPECT_EQ(pool.slotCount(), 10u);
  const ConstantMethodRef& m = pool.get<ConstantMethodRef>(6);
  EXPECT_EQ(m.className, "java/lang/Object");
  EXPECT_EQ(m.name, "<init>");
  EXPECT_EQ(m.descriptor, "()V");
  EXPECT_EQ(pool.get<ConstantLong>(7).value, 0x100000002ull);
  ClassBytesStream out;
  out << pool;
  EXPECT_EQ(out.bytes, original);
  EXPECT_EQ(pool.addMethodRef("java/lang/Object", "<init>", "()V"), 6);
  EXPECT_EQ(pool.addUtf8(""), 9);
}

// Every entry a pool made, read and looked up or added, is released once
// with the pool or when the pool is read again, wherever its slot lies
// among the others (the sanitizer build reports a leak or a second
// release). Each row makes the entries of these read slots, then adds
// `added` texts after the read ones.
TEST(ConstPool, EachMadeEntryIsReleasedOnceWhereverItsSlotLies) {
  struct Row {
    std::vector<u2> looked;
    int added;
  };
  const Row rows[] = {
      {{}, 0},  {{}, 1},  {{}, 3},   {{}, 4},     {{}, 5},         {{}, 7},
      {{1}, 0}, {{9}, 0}, {{10}, 2}, {{4, 5}, 1}, {{2, 6, 10}, 6}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.looked.size() << " looked up, " << row.added << " added");
    PoolBytes b;
    for (int i = 1; i <= 10; ++i) {
      b.utf8("text" + std::to_string(i));
    }
    Bytes bytes = b.done().bytes;
    Context ctx;
    auto pool = std::make_unique<ConstPool>(&ctx);
    for (int reading = 0; reading < 2; ++reading) {
      ClassBytesStream s{std::as_const(bytes)};
      s >> *pool;
      ASSERT_FALSE(s.error);
      for (u2 slot : row.looked) {
        EXPECT_EQ(pool->get<ConstantUtf8>(slot).text, "text" + std::to_string(slot));
      }
      for (int i = 0; i < row.added; ++i) {
        const std::string text = "added" + std::to_string(reading) + "_" + std::to_string(i);
        const int index = pool->addUtf8(text);
        ASSERT_EQ(index, 11 + i);
        EXPECT_EQ(pool->get<ConstantUtf8>(static_cast<u2>(index)).text, text);
      }
      EXPECT_EQ(pool->slotCount(), 11u + static_cast<size_t>(row.added));
    }
    pool.reset();
  }
}

// An entry made without being loaded (a text asked for where it lies) is
// loaded by the first look-up of its slot, and later look-ups answer the
// same loaded entry.
TEST(ConstPool, AnEntryMadeUnloadedIsLoadedByItsFirstLookUp) {
  PoolBytes b;
  b.utf8("hello").ref(8, 1);
  ClassBytesStream& s = b.done();
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  ASSERT_FALSE(s.error);
  const ConstantUtf8* made = pool.utf8At(1);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->index, -1);
  for (int ask = 0; ask < 2; ++ask) {
    SCOPED_TRACE(ask);
    const ConstPoolElementRef& r = pool[1];
    EXPECT_EQ(r.entry, made);
    EXPECT_EQ(made->text, "hello");
    EXPECT_EQ(made->index, 1);
  }
  EXPECT_EQ(pool.get<ConstantString>(2).text, "hello");
  EXPECT_EQ(pool.get<ConstantString>(2).index, 2);
}

// References name their texts in place: a read reference points into the
// pool's copy of the class bytes (the stream it was read from may go), a
// built one into the Utf8 entries it added, whatever its arguments were.
TEST(ConstPool, ReferenceNamesAreTheTextsOfThePoolsOwnEntries) {
  Context ctx;
  ConstPool pool(&ctx);
  {
    PoolBytes b;
    b.utf8("java/lang/AbstractStringBuilder")
        .ref(7, 1)
        .utf8("appendCodePoint")
        .utf8("(I)Ljava/lang/Appendable;");
    b.ref2(12, 3, 4).ref2(10, 2, 5);
    b.done() >> pool;
  }
  const ConstantMethodRef& read = pool.get<ConstantMethodRef>(6);
  EXPECT_EQ(read.className, "java/lang/AbstractStringBuilder");
  EXPECT_EQ(read.name, "appendCodePoint");
  EXPECT_EQ(read.descriptor, "(I)Ljava/lang/Appendable;");
  EXPECT_EQ(read.className.data(), pool.utf8View(1).data());
  EXPECT_EQ(read.descriptor.data(), pool.utf8View(4).data());

  int built =
      pool.addInterfaceMethodRef(std::string("some/package/SomeInterface"), std::string("someMethodName"),
                                 std::string("(Ljava/lang/String;J)V"));
  ASSERT_NE(built, -1);
  // Many more entries: the slot table grows and moves, the entries do not.
  for (int i = 0; i < 300; ++i) {
    ASSERT_NE(pool.addUtf8("text number " + std::to_string(i) + " long enough to live on the heap"), -1);
  }
  const ConstantInterfaceMethodRef& m = pool.get<ConstantInterfaceMethodRef>(static_cast<u2>(built));
  EXPECT_EQ(m.className, "some/package/SomeInterface");
  EXPECT_EQ(m.name, "someMethodName");
  EXPECT_EQ(m.descriptor, "(Ljava/lang/String;J)V");
  const ConstantNameAndType& nat = pool.get<ConstantNameAndType>(m.nameAndTypeIndex);
  EXPECT_EQ(m.descriptor.data(), nat.descriptor.data());
  EXPECT_EQ(nat.descriptor.data(), pool.utf8View(nat.descriptorIndex).data());
}

// A read pool holding a constant twice (javac never does, other compilers
// and obfuscators do): re-adding it gives the first, so a rewrite that re-adds
// the constants of untouched code keeps that code's indices.
TEST(ConstPool, FirstOfEqualReadConstantsIsFound) {
  PoolBytes b;
  b.utf8("a").utf8("b").utf8("c").utf8("d").utf8("e").utf8("hello").ref(8, 6).utf8("x").ref(8, 6).utf8(
      "hello");
  ClassBytesStream& s = b.done();
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  EXPECT_EQ(pool.addString("hello"), 7);
  EXPECT_EQ(pool.addUtf8("hello"), 6);
  EXPECT_EQ(pool.slotCount(), 11u) << "nothing added";
}

// A reference is the same constant as another when the slots they name hold
// equal constants, whichever of equal slots each names: an add finds the
// first read reference equal to it, also one naming a later copy of a text,
// and constants differing only in their kind, the order of their names or a
// bootstrap method stay apart. The same read in place, with every entry
// made, and with every kind indexed before the add.
TEST(ConstPool, ReferencesAreFoundThroughEqualConstantsTheyName) {
  PoolBytes b;
  b.utf8("a/B")          // 1
      .utf8("m")         // 2
      .utf8("()V")       // 3
      .utf8("a/B")       // 4, a copy of 1
      .ref(7, 4)         // 5 Class naming the copy
      .ref(8, 4)         // 6 String
      .ref(16, 3)        // 7 MethodType
      .ref2(12, 2, 3)    // 8 NameAndType m ()V
      .ref2(12, 3, 2)    // 9 NameAndType ()V m
      .ref2(9, 5, 8)     // 10 Fieldref
      .ref2(10, 5, 8)    // 11 Methodref
      .ref2(11, 5, 8)    // 12 InterfaceMethodref
      .ref2(17, 0, 8)    // 13 Dynamic, bootstrap method 0
      .ref2(17, 1, 8)    // 14 Dynamic, bootstrap method 1
      .ref2(18, 1, 8)    // 15 InvokeDynamic
      .utf8("m")         // 16, a copy of 2
      .ref2(12, 16, 3)   // 17 NameAndType equal to 8
      .ref2(10, 5, 17)   // 18 Methodref equal to 11
      .ref(7, 1)         // 19 Class equal to 5
      .ref2(10, 19, 8);  // 20 Methodref equal to 11
  const Bytes bytes = b.done().bytes;
  const int READ = 21;
  const AddCase cases[] = {
      {"class naming a copy of the text", [](ConstPool& p) { return p.addClass("a/B"); }, 5, 0},
      {"string of the same text", [](ConstPool& p) { return p.addString("a/B"); }, 6, 0},
      {"method type", [](ConstPool& p) { return p.addMethodType("()V"); }, 7, 0},
      {"name and type", [](ConstPool& p) { return p.addNameAndType("m", "()V"); }, 8, 0},
      {"name and type swapped", [](ConstPool& p) { return p.addNameAndType("()V", "m"); }, 9, 0},
      {"field", [](ConstPool& p) { return p.addFieldRef("a/B", "m", "()V"); }, 10, 0},
      {"method", [](ConstPool& p) { return p.addMethodRef("a/B", "m", "()V"); }, 11, 0},
      {"interface method", [](ConstPool& p) { return p.addInterfaceMethodRef("a/B", "m", "()V"); }, 12, 0},
      {"dynamic 0", [](ConstPool& p) { return p.addDynamic(0, "m", "()V"); }, 13, 0},
      {"dynamic 1", [](ConstPool& p) { return p.addDynamic(1, "m", "()V"); }, 14, 0},
      {"invokedynamic 1", [](ConstPool& p) { return p.addInvokeDynamic(1, "m", "()V"); }, 15, 0},
      {"invokedynamic 0, new", [](ConstPool& p) { return p.addInvokeDynamic(0, "m", "()V"); }, READ, 1},
      {"class of another text, new", [](ConstPool& p) { return p.addClass("m"); }, READ, 1},
      {"string of another text, new", [](ConstPool& p) { return p.addString("()V"); }, READ, 1},
      {"method of another name, new", [](ConstPool& p) { return p.addMethodRef("a/B", "()V", "m"); }, READ,
       1},
      {"method of another class, new: class, then the method",
       [](ConstPool& p) { return p.addMethodRef("m", "m", "()V"); }, READ + 1, 2},
  };
  enum Mode { IN_PLACE, MADE, ALL_INDEXED };
  for (Mode mode : {IN_PLACE, MADE, ALL_INDEXED}) {
    for (LookUp lookUp : kLookUps) {
      for (const AddCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) +
                     (mode == IN_PLACE ? ", read in place"
                      : mode == MADE   ? ", every entry made"
                                       : ", every kind indexed") +
                     nameOf(lookUp));
        LookingUpPool read(bytes, lookUp);
        ConstPool& pool = read.pool;
        ASSERT_EQ(pool.slotCount(), static_cast<size_t>(READ));
        if (mode == MADE) {
          for (u2 i = 1; i < READ; ++i) {
            ASSERT_NE(pool[i].entry, nullptr);
          }
        } else if (mode == ALL_INDEXED) {
          pool.hashAll();
        }
        EXPECT_EQ(c.add(pool), c.expected);
        EXPECT_EQ(pool.slotCount(), READ + c.added);
        afterFirstAdd(pool, lookUp);
        // Found again, now also through what the add appended.
        EXPECT_EQ(c.add(pool), c.expected);
        EXPECT_EQ(pool.slotCount(), READ + c.added);
        EXPECT_FALSE(read.ctx.error) << read.ctx.message;
      }
    }
  }
}

// The key index is built a kind at a time, on the first add of the kind:
// whatever was added before, a kind's look-up finds the first of the file's
// equal constants of that kind, and constants added meanwhile stay found.
TEST(ConstPool, EachKindFindsTheFirstOfEqualReadConstantsWhateverWasAddedFirst) {
  PoolBytes b;
  b.utf8("a/B")          // 1
      .ref(7, 1)         // 2 Class
      .utf8("m")         // 3
      .utf8("()V")       // 4
      .ref2(12, 3, 4)    // 5 NameAndType
      .ref2(10, 2, 5)    // 6 Methodref
      .ref(8, 3)         // 7 String
      .ref2(3, 0, 7)     // 8 Integer 7
      .longValue(0, 9)   // 9 Long 9
      .handle(6, 6)      // 11 MethodHandle
      .utf8("a/B")       // 12, and the same constants again
      .ref(7, 12)        // 13
      .utf8("m")         // 14
      .ref2(12, 14, 4)   // 15
      .ref2(10, 13, 15)  // 16
      .ref(8, 14)        // 17
      .ref2(3, 0, 7)     // 18
      .longValue(0, 9)   // 19
      .handle(6, 6);     // 21
  const Bytes bytes = b.done().bytes;
  struct Add {
    const char* what;
    std::function<int(ConstPool&)> add;
    int expected;
  };
  auto utf8 = [](const char* t) { return [t](ConstPool& p) { return p.addUtf8(t); }; };
  auto cls = [](ConstPool& p) { return p.addClass("a/B"); };
  auto str = [](ConstPool& p) { return p.addString("m"); };
  auto nat = [](ConstPool& p) { return p.addNameAndType("m", "()V"); };
  auto method = [](ConstPool& p) { return p.addMethodRef("a/B", "m", "()V"); };
  auto integer = [](ConstPool& p) { return p.addInteger(7); };
  auto longValue = [](ConstPool& p) { return p.addLong(9); };
  auto handle = [](ConstPool& p) { return p.addMethodHandle(6, 6); };
  struct Case {
    const char* what;
    std::vector<Add> adds;
    size_t slotsAfter;
  };
  const Case cases[] = {
      {"numbers and a handle before any text",
       {{"integer", integer, 8},
        {"long", longValue, 9},
        {"handle", handle, 11},
        {"text", utf8("m"), 3},
        {"string", str, 7},
        {"method", method, 6}},
       22},
      {"a method reference first",
       {{"method", method, 6},
        {"text", utf8("a/B"), 1},
        {"class", cls, 2},
        {"name and type", nat, 5},
        {"string", str, 7},
        {"integer", integer, 8}},
       22},
      {"a string before any class",
       {{"string", str, 7}, {"class", cls, 2}, {"long", longValue, 9}, {"text", utf8("()V"), 4}},
       22},
      {"new constants of other kinds added first",
       {{"new integer", [](ConstPool& p) { return p.addInteger(99); }, 22},
        {"new long", [](ConstPool& p) { return p.addLong(-1); }, 23},
        {"new class", [](ConstPool& p) { return p.addClass("n/C"); }, 26},
        {"text", utf8("a/B"), 1},
        {"class", cls, 2},
        {"new text found", utf8("n/C"), 25},
        {"new class found", [](ConstPool& p) { return p.addClass("n/C"); }, 26},
        {"new integer found", [](ConstPool& p) { return p.addInteger(99); }, 22},
        {"long", longValue, 9},
        {"handle", handle, 11},
        {"method", method, 6}},
       27},
  };
  for (LookUp lookUp : kLookUps) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + nameOf(lookUp));
      LookingUpPool read(bytes, lookUp);
      ConstPool& pool = read.pool;
      ASSERT_FALSE(read.readFailed);
      ASSERT_EQ(pool.slotCount(), 22u);
      for (const Add& a : c.adds) {
        EXPECT_EQ(a.add(pool), a.expected) << a.what;
        afterFirstAdd(pool, lookUp);
      }
      EXPECT_EQ(pool.slotCount(), c.slotsAfter);
      EXPECT_FALSE(read.ctx.error) << read.ctx.message;
    }
  }
}

// Every kind's constant held three times (twice by equal slots naming
// copies, once as an exact copy): an add finds the first, before and after
// every kind is indexed, and again once it has added constants; kinds whose
// bytes or names look alike (a text, the String and the Class of it; the
// Integer and Float, the Long and Double of the same bits; the gap after a
// Long) are never taken for one another.
TEST(ConstPool, EveryKindFindsTheFirstOfEqualSlotsAndNoLookAlike) {
  static constexpr u4 ONE_F = 0x3F800000;  // 1.0f
  static constexpr u4 TWO_F = 0x40000000;  // 2.0f
  static constexpr u4 ONE_D = 0x3FF00000;  // high word of 1.0
  static constexpr u4 TWO_D = 0x40000000;  // high word of 2.0
  PoolBytes b;
  b.utf8("a/B")                 // 1
      .utf8("m")                // 2
      .utf8("()V")              // 3
      .ref(7, 1)                // 4 Class a/B
      .ref(8, 1)                // 5 String "a/B"
      .ref(16, 3)               // 6 MethodType ()V
      .ref2(12, 2, 3)           // 7 NameAndType m ()V
      .ref2(10, 4, 7)           // 8 Methodref
      .ref2(9, 4, 7)            // 9 Fieldref
      .ref2(3, TWO_F >> 16, 0)  // 10 Integer with the bits of 2.0f
      .ref2(4, ONE_F >> 16, 0)  // 11 Float 1.0f
      .large(5, TWO_D, 0)       // 12 Long with the bits of 2.0, 13 its gap
      .large(6, ONE_D, 0)       // 14 Double 1.0, 15 its gap
      .utf8("a/B")              // 16: the same constants again, naming copies
      .ref(7, 16)               // 17
      .ref(8, 16)               // 18
      .utf8("m")                // 19
      .ref2(12, 19, 3)          // 20
      .ref2(10, 17, 20)         // 21
      .ref2(3, TWO_F >> 16, 0)  // 22
      .ref2(4, ONE_F >> 16, 0)  // 23
      .large(5, TWO_D, 0)       // 24
      .large(6, ONE_D, 0)       // 26
      .ref2(10, 4, 7)           // 28: exact copies
      .ref(7, 1)                // 29
      .ref2(12, 2, 3);          // 30
  const Bytes bytes = b.done().bytes;
  const int READ = 31;
  const double twoBits = 2.0;
  long long twoAsLong = 0;
  std::memcpy(&twoAsLong, &twoBits, sizeof twoAsLong);
  const AddCase cases[] = {
      {"text", [](ConstPool& p) { return p.addUtf8("a/B"); }, 1, 0},
      {"another text", [](ConstPool& p) { return p.addUtf8("m"); }, 2, 0},
      {"class", [](ConstPool& p) { return p.addClass("a/B"); }, 4, 0},
      {"string of the class's name", [](ConstPool& p) { return p.addString("a/B"); }, 5, 0},
      {"method type", [](ConstPool& p) { return p.addMethodType("()V"); }, 6, 0},
      {"name and type", [](ConstPool& p) { return p.addNameAndType("m", "()V"); }, 7, 0},
      {"method", [](ConstPool& p) { return p.addMethodRef("a/B", "m", "()V"); }, 8, 0},
      {"field", [](ConstPool& p) { return p.addFieldRef("a/B", "m", "()V"); }, 9, 0},
      {"integer", [](ConstPool& p) { return p.addInteger(0x40000000); }, 10, 0},
      {"float", [](ConstPool& p) { return p.addFloat(1.0f); }, 11, 0},
      {"long", [twoAsLong](ConstPool& p) { return p.addLong(twoAsLong); }, 12, 0},
      {"double", [](ConstPool& p) { return p.addDouble(1.0); }, 14, 0},
      {"interface method: only its kind is new",
       [](ConstPool& p) { return p.addInterfaceMethodRef("a/B", "m", "()V"); }, READ, 1},
      {"class of a text only a method type names", [](ConstPool& p) { return p.addClass("()V"); }, READ, 1},
      {"string of a text only a method type names", [](ConstPool& p) { return p.addString("()V"); }, READ, 1},
      {"method type of a class's name", [](ConstPool& p) { return p.addMethodType("a/B"); }, READ, 1},
      {"float with an integer's bits", [](ConstPool& p) { return p.addFloat(2.0f); }, READ, 1},
      {"integer with a float's bits", [](ConstPool& p) { return p.addInteger(static_cast<int>(ONE_F)); },
       READ, 1},
      {"double with a long's bits", [](ConstPool& p) { return p.addDouble(2.0); }, READ, 2},
      {"long with a double's bits",
       [](ConstPool& p) { return p.addLong(static_cast<long long>(ONE_D) << 32); }, READ, 2},
      {"integer 0: the gap after a long holds nothing", [](ConstPool& p) { return p.addInteger(0); }, READ,
       1},
  };
  enum Mode { FIRST_ADD, ALL_INDEXED, AFTER_ADDS };
  for (Mode mode : {FIRST_ADD, ALL_INDEXED, AFTER_ADDS}) {
    for (LookUp lookUp : kLookUps) {
      for (const AddCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) +
                     (mode == FIRST_ADD     ? ", the first add"
                      : mode == ALL_INDEXED ? ", every kind indexed"
                                            : ", after new constants of every kind") +
                     nameOf(lookUp));
        LookingUpPool read(bytes, lookUp);
        ConstPool& pool = read.pool;
        ASSERT_EQ(pool.slotCount(), static_cast<size_t>(READ));
        int first = READ;
        if (mode == ALL_INDEXED) {
          pool.hashAll();
        } else if (mode == AFTER_ADDS) {
          // New constants of the kinds a rewrite adds, placed before the case's.
          ASSERT_EQ(pool.addMethodRef("n/C", "k", "(I)V"), READ + 5);
          ASSERT_EQ(pool.addInteger(12345), READ + 6);
          ASSERT_EQ(pool.addLong(-7), READ + 7);
          first = READ + 9;
        }
        const int expected = c.expected == READ ? first : c.expected;
        EXPECT_EQ(c.add(pool), expected);
        EXPECT_EQ(pool.slotCount(), first + c.added);
        afterFirstAdd(pool, lookUp);
        // Found again through what was added.
        EXPECT_EQ(c.add(pool), expected);
        EXPECT_EQ(pool.slotCount(), first + c.added);
        if (mode == AFTER_ADDS) {
          EXPECT_EQ(pool.addMethodRef("n/C", "k", "(I)V"), READ + 5);
          EXPECT_EQ(pool.addLong(-7), READ + 7);
        }
        EXPECT_FALSE(read.ctx.error) << read.ctx.message;
      }
    }
  }
}

// Wherever a class's adds switch from scans to the index (before the first,
// inside a reference's adds of what it names, after constants were added
// and found), every add answers the slot it answers when the pool only
// scans or only looks up its index, and the pool is written the same.
// Texts of 64 bytes and more are scanned together: equal ones and ones
// that differ in their last byte among them.
TEST(ConstPool, EverySwitchFromScansToTheIndexFindsTheSameSlots) {
  const std::string longText(70, 'x');
  const std::string otherLong = longText.substr(0, 69) + "y";
  PoolBytes b;
  b.utf8("a/B")          // 1
      .utf8(otherLong)   // 2
      .utf8("m")         // 3
      .utf8("()V")       // 4
      .ref(7, 1)         // 5 Class a/B
      .ref2(12, 3, 4)    // 6 NameAndType m ()V
      .ref2(10, 5, 6)    // 7 Methodref
      .utf8(longText)    // 8
      .ref(8, 8)         // 9 String of the long text
      .utf8("a/B")       // 10, a copy of 1
      .ref(7, 10)        // 11 Class equal to 5
      .ref2(3, 0, 0)     // 12 Integer 0
      .large(5, 0, 1)    // 13 Long 1, 14 its gap
      .utf8(longText)    // 15, a copy of 8
      .ref(8, 15)        // 16 String equal to 9
      .utf8("")          // 17 the empty text
      .ref2(12, 3, 17);  // 18 NameAndType m ""
  const Bytes bytes = b.done().bytes;
  const std::function<int(ConstPool&)> adds[] = {
      [](ConstPool& p) { return p.addMethodRef("a/B", "m", "()V"); },
      [](ConstPool& p) { return p.addMethodRef("n/Hook", "enter", "(I)V"); },
      [&](ConstPool& p) { return p.addString(longText); },
      [&](ConstPool& p) { return p.addUtf8(otherLong); },
      [](ConstPool& p) { return p.addInteger(1); },
      [](ConstPool& p) { return p.addClass("a/B"); },
      [](ConstPool& p) { return p.addMethodRef("n/Hook", "enter", "(I)V"); },
      [](ConstPool& p) { return p.addNameAndType("m", ""); },
      [](ConstPool& p) { return p.addLong(1); },
      [](ConstPool& p) { return p.addFieldRef("a/B", "f", "I"); },
      [](ConstPool& p) { return p.addInteger(0); },
      [](ConstPool& p) { return p.addUtf8(std::string(70, 'z')); },
      [](ConstPool& p) { return p.addMethodRef("a/B", "m", "()V"); },
      [](ConstPool& p) { return p.addInteger(1); },
      [](ConstPool& p) { return p.addFieldRef("a/B", "f", "I"); },
      [](ConstPool& p) { return p.addUtf8(std::string(70, 'z')); },
  };
  struct Run {
    std::vector<int> answers;
    Bytes written;
  };
  auto run = [&](size_t scans) {
    ClassBytesStream s(bytes);
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    pool.limitScans(scans);
    Run r;
    for (const auto& add : adds) {
      r.answers.push_back(add(pool));
    }
    ClassBytesStream out;
    out << pool;
    r.written = out.bytes;
    EXPECT_FALSE(ctx.error) << ctx.message;
    return r;
  };
  const Run indexed = run(0);
  const std::vector<int> expected = {7, 24, 9, 2, 25, 5, 24, 18, 13, 29, 12, 30, 7, 25, 29, 30};
  EXPECT_EQ(indexed.answers, expected);
  const Run scanned = run(std::numeric_limits<size_t>::max());
  EXPECT_EQ(scanned.answers, expected);
  EXPECT_EQ(scanned.written, indexed.written);
  for (size_t scans = 1; scans <= 200; ++scans) {
    SCOPED_TRACE("index after " + std::to_string(scans) + " scanned slots");
    const Run switched = run(scans);
    ASSERT_EQ(switched.answers, expected);
    ASSERT_EQ(switched.written, indexed.written);
  }
}

// Thousands of constants added after the index is built, well past the room
// it was made with: every one is found again at its slot, and the read
// constants stay found where they were.
TEST(ConstPool, ConstantsAddedPastTheIndexsFirstSizeStayFound) {
  PoolBytes b;
  b.utf8("a/B").ref(7, 1).utf8("m").utf8("()V").ref2(12, 3, 4).ref2(10, 2, 5);
  ClassBytesStream& s = b.done();
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  ASSERT_EQ(pool.addMethodRef("a/B", "m", "()V"), 6);
  std::vector<int> texts;
  std::vector<int> methods;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(pool.addUtf8("t" + std::to_string(i)));
    methods.push_back(pool.addMethodRef("a/B", "m" + std::to_string(i), "()V"));
  }
  const size_t slots = pool.slotCount();
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(pool.addUtf8("t" + std::to_string(i)), texts[i]) << i;
    ASSERT_EQ(pool.addMethodRef("a/B", "m" + std::to_string(i), "()V"), methods[i]) << i;
  }
  EXPECT_EQ(pool.slotCount(), slots) << "nothing added the second time";
  EXPECT_EQ(pool.addMethodRef("a/B", "m", "()V"), 6);
  EXPECT_EQ(pool.addClass("a/B"), 2);
  EXPECT_EQ(pool.addUtf8("()V"), 4);
  EXPECT_FALSE(ctx.error) << ctx.message;
}

namespace {
// Every key in one bucket: the index must tell keys apart by the constants.
struct CollidingHash {
  uint32_t operator()(const ConstPoolElement&) const { return 42; }
};
}  // namespace

TEST(ConstPool, KeysWhoseHashesCollideStayDifferentConstants) {
  ConstantUtf8 a("a");
  ConstantUtf8 b("b");
  ConstantUtf8 otherA("a");
  ConstantUtf8 c("c");
  ConstantInteger one(1);
  ConstantFloat oneBits(1.4e-45f);  // the bits of the Integer 1
  std::vector<ConstPoolElementRef> slots{ConstPoolElementRef(), ConstPoolElementRef(&a),
                                         ConstPoolElementRef(&b), ConstPoolElementRef(&otherA),
                                         ConstPoolElementRef(&one)};
  PoolKeyIndex<CollidingHash> index;
  EXPECT_TRUE(index.insert(a, 1, slots));
  EXPECT_TRUE(index.insert(b, 2, slots));
  EXPECT_FALSE(index.insert(otherA, 3, slots)) << "the first slot of a key stays";
  EXPECT_TRUE(index.insert(one, 4, slots));
  EXPECT_EQ(index.find(otherA, slots), 1);
  EXPECT_EQ(index.find(b, slots), 2);
  EXPECT_EQ(index.find(c, slots), -1);
  EXPECT_EQ(index.find(one, slots), 4);
  EXPECT_EQ(index.find(oneBits, slots), -1) << "equal bits of another kind";
  // Many colliding keys: the table grows and still finds each.
  std::vector<ConstantUtf8> texts;
  texts.reserve(100);
  for (int i = 0; i < 100; ++i) {
    texts.emplace_back("text " + std::to_string(i));
    slots.emplace_back(&texts.back());
    EXPECT_TRUE(index.insert(texts.back(), static_cast<u2>(slots.size() - 1), slots));
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(index.find(ConstantUtf8("text " + std::to_string(i)), slots), 5 + i);
  }
  // The pool's own hash: only equal constants are one.
  Context ctx;
  ConstPool pool(&ctx);
  const int first = pool.addUtf8("a");
  EXPECT_NE(pool.addUtf8("b"), first);
  EXPECT_EQ(pool.addUtf8("a"), first);
}

// Pairs of texts whose key hashes agree in the bits the pool's index keeps:
// a read constant (a text compared where it lies, or an entry) and an added
// one stay two constants, whichever kind was looked up first.
TEST(ConstPool, ReadAndAddedConstantsWhoseHashesCollideStayTwo) {
  struct Case {
    const char* what;
    u1 tag;
    const char* read;
    const char* added;
    void (*readPool)(PoolBytes&, const char*);
    int (*add)(ConstPool&, const std::string&);
    int readIndex;
  };
  const Case cases[] = {
      {"text", ConstantUtf8::TAG, "k32476", "k45727", [](PoolBytes& b, const char* t) { b.utf8(t); },
       [](ConstPool& p, const std::string& t) { return p.addUtf8(t); }, 1},
      {"class", ConstantClass::TAG, "k1951", "k150405",
       [](PoolBytes& b, const char* t) { b.utf8(t).ref(7, 1); },
       [](ConstPool& p, const std::string& t) { return p.addClass(t); }, 2},
      {"string", ConstantString::TAG, "k58027", "k117537",
       [](PoolBytes& b, const char* t) { b.utf8(t).ref(8, 1); },
       [](ConstPool& p, const std::string& t) { return p.addString(t); }, 2},
  };
  auto keyOf = [](u1 tag, const std::string& text) -> uint32_t {
    ConstantUtf8 utf8(text);
    ConstantClass cls;
    ConstantString str;
    ConstantTextRef& ref = tag == ConstantClass::TAG ? static_cast<ConstantTextRef&>(cls) : str;
    ref.text = text;
    return tag == ConstantUtf8::TAG ? PoolKeyHash()(utf8) : PoolKeyHash()(ref);
  };
  for (const Case& c : cases) {
    for (bool otherKindFirst : {false, true}) {
      for (LookUp lookUp : kLookUps) {
        SCOPED_TRACE(std::string(c.what) + (otherKindFirst ? ", an integer added first" : "") +
                     nameOf(lookUp));
        ASSERT_EQ(keyOf(c.tag, c.read), keyOf(c.tag, c.added)) << "the pair no longer collides";
        PoolBytes b;
        c.readPool(b, c.read);
        LookingUpPool read(b.done(), lookUp);
        ConstPool& pool = read.pool;
        const int slots = static_cast<int>(pool.slotCount());
        if (otherKindFirst) {
          EXPECT_EQ(pool.addInteger(1), slots);
        }
        const int added = c.add(pool, c.added);
        EXPECT_GE(added, slots);
        afterFirstAdd(pool, lookUp);
        EXPECT_EQ(c.add(pool, c.read), c.readIndex);
        EXPECT_EQ(c.add(pool, c.added), added);
        std::string_view text;
        if (c.tag == ConstantUtf8::TAG) {
          text = pool.utf8View(added);
        } else {
          ASSERT_TRUE(pool.textOf(static_cast<u2>(added), c.tag, text));
        }
        EXPECT_EQ(text, c.added);
      }
    }
  }
}

// A text's key hash takes every byte: texts of each length up to three
// words that differ in one byte, or only in length, get different hashes
// (the short ones are read in overlapping halves, the long ones by words
// with an overlapping last word).
TEST(ConstPool, TextKeyHashTakesEveryByteAndTheLength) {
  std::vector<std::pair<size_t, std::string>> hashed;
  for (size_t n = 0; n <= 24; ++n) {
    const std::string plain(n, 'a');
    hashed.emplace_back(ConstantUtf8::keyHashOf(plain), plain);
    for (size_t i = 0; i < n; ++i) {
      std::string changed = plain;
      changed[i] = 'b';
      hashed.emplace_back(ConstantUtf8::keyHashOf(changed), changed);
    }
  }
  // Only the text's own bytes count: the same text at another place.
  const std::string padded = "xxaaaaaaaaaaaaxx";
  EXPECT_EQ(ConstantUtf8::keyHashOf(std::string_view(padded).substr(2, 12)),
            ConstantUtf8::keyHashOf(std::string(12, 'a')));
  std::sort(hashed.begin(), hashed.end());
  for (size_t k = 1; k < hashed.size(); ++k) {
    EXPECT_NE(hashed[k].first, hashed[k - 1].first)
        << '"' << hashed[k].second << "\" and \"" << hashed[k - 1].second << '"';
  }
}

// An empty text is a valid constant: the empty string literal, found in about
// 2,100 classes of the JDK 17 image. It resolves like any other text.
TEST(ConstPool, EmptyTextResolvesLikeAnyOther) {
  PoolBytes b;
  b.utf8("a").utf8("b").utf8("c").utf8("").ref(8, 4).utf8("z");
  ClassBytesStream& s = b.done();
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  ConstantString& str = *static_cast<ConstantString*>(pool[5].entry);
  EXPECT_EQ(str.tag, ConstantString::TAG);
  EXPECT_EQ(pool.addString(""), 5);
  EXPECT_EQ(pool.addUtf8("z"), 6);
  EXPECT_FALSE(ctx.error) << ctx.message;
  ConstantString fresh;
  fresh.textIndex = 4;
  EXPECT_TRUE(fresh.loadType(pool));
  EXPECT_EQ(fresh.text, "");
}

TEST(ConstPool, UnresolvableEntryStopsTheKeyIndex) {
  // Slot 5 is a Fieldref whose class index names a Utf8 entry.
  PoolBytes b;
  b.utf8("a").utf8("b").utf8("I").ref2(12, 2, 3).ref2(9, 1, 4).utf8("late");
  ClassBytesStream& s = b.done();
  Bytes original = s.bytes;
  {
    // The key index is built by the first add only: a pool that is read
    // and written records nothing.
    ClassBytesStream again(original);
    Context quiet;
    ConstPool untouched(&quiet);
    again >> untouched;
    ClassBytesStream out;
    out << untouched;
    EXPECT_EQ(out.bytes, original);
    EXPECT_FALSE(quiet.error);
  }
  // The first add finds the fault whatever its kind: the key index is built
  // a kind at a time, the read slots are checked at once.
  struct FirstAdd {
    const char* what;
    int (*add)(ConstPool&);
    int index;
    int late;
  };
  const FirstAdd firstAdds[] = {{"a text the pool holds", [](ConstPool& p) { return p.addUtf8("b"); }, 2, 7},
                                {"a new integer", [](ConstPool& p) { return p.addInteger(3); }, 7, 8}};
  for (const FirstAdd& first : firstAdds) {
    for (LookUp lookUp : kLookUps) {
      SCOPED_TRACE(std::string(first.what) + nameOf(lookUp));
      ClassBytesStream again(original);
      Context context;
      ConstPool read(&context);
      again >> read;
      lookUpBy(read, lookUp);
      EXPECT_EQ(first.add(read), first.index);
      EXPECT_EQ(context.message, "Failed to load const pool element no.5");
      afterFirstAdd(read, lookUp);
      // Later slots stay out of the index: an equal text is appended again,
      // and found there.
      EXPECT_EQ(read.addUtf8("late"), first.late);
      EXPECT_EQ(read.addUtf8("late"), first.late);
      EXPECT_EQ(read.addUtf8("a"), 1);
      // A reference naming the text past the fault is not the read one.
      EXPECT_EQ(read.addString("late"), first.late + 1);
    }
  }
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  EXPECT_EQ(pool.addUtf8("b"), 2);
  EXPECT_EQ(ctx.message, "Failed to load const pool element no.5");
  EXPECT_EQ(pool.addUtf8("late"), 7);
  ConstantFieldRef ref;
  ref.classIndex = 1;
  ref.nameAndTypeIndex = 4;
  EXPECT_FALSE(ref.loadType(pool));
  EXPECT_TRUE(ref.loadType(pool));
  EXPECT_EQ(ref.className, "");
}

TEST(ConstPool, EntriesWriteTagAndBody) {
  ClassBytesStream s;
  s << ConstantFloat(1.0f) << ConstantDouble(-2.0);
  EXPECT_EQ(s.bytes, (Bytes{4, 0x3f, 0x80, 0, 0, 6, 0xc0, 0, 0, 0, 0, 0, 0, 0}));
  ClassBytesStream failed(Bytes{});
  u1 b;
  failed >> b;
  failed << ConstantInteger(5);
  EXPECT_TRUE(failed.bytes.empty());
  EXPECT_EQ(ConstantUtf8::Invalid.tag, 1);
  EXPECT_EQ(ConstantClass::Invalid.tag, 0);
  EXPECT_EQ(ConstantNameAndType::Invalid.tag, 0);
}

TEST(ConstPool, RegistryKeepsTheFirstCreatorOfATag) {
  registerConstPoolKinds();
  EXPECT_FALSE(ConstPoolFactory::registerType(
      1, [](ConstPool*, unsigned char) -> ConstPoolElement* { return nullptr; }));
  EXPECT_EQ(ConstPoolFactory::funcs().size(), 17u);
}

// A read pool is written back as the bytes it was read from, and constants
// added after the read follow them in slot order, each encoded on its own.
// A rewrite adds a few dozen constants to a read pool: the read slots stay
// where they are (the slots are not grown and copied on each add), and the
// pool still reads and writes as before.
TEST(ConstPool, ARewritesAddsLeaveTheReadSlotsInPlace) {
  struct Case {
    const char* what;
    void (*read)(PoolBytes&);
  };
  const Case cases[] = {
      {"one text", [](PoolBytes& b) { b.utf8("a"); }},
      {"a long in the last slot", [](PoolBytes& b) { b.utf8("a").longValue(7, 8); }},
      {"hundreds of slots",
       [](PoolBytes& b) {
         b.utf8("a");
         for (u2 i = 0; i < 700; ++i) {
           b.ref2(3, 0, i);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolBytes read;
    c.read(read);
    ClassBytesStream in(read.done().bytes);
    Context ctx;
    ConstPool pool(&ctx);
    in >> pool;
    ASSERT_FALSE(in.error) << ctx.message;
    const size_t readCount = pool.slotCount();
    const ConstPoolElementRef* first = &pool[1];
    const int ref = pool.addMethodRef("p/Handler", "enter", "(Ljava/lang/Object;)V");
    ASSERT_EQ(ref, static_cast<int>(readCount) + 5);
    for (int i = 0; pool.slotCount() < readCount + 60; ++i) {
      ASSERT_NE(pool.addInteger(-1 - i), -1);
    }
    EXPECT_EQ(&pool[1], first);
    EXPECT_EQ(pool.utf8View(1), "a");
    EXPECT_EQ(pool.get<ConstantMethodRef>(static_cast<u2>(ref)).name, "enter");
    EXPECT_EQ(pool.addUtf8("a"), 1);
  }
}

TEST(ConstPool, ReadEntriesAreWrittenAsReadAndAddedOnesAfterThem) {
  struct Case {
    const char* what;
    void (*read)(PoolBytes&);
    void (*add)(ConstPool&);
    void (*expectedAdded)(PoolBytes&);
  };
  const Case cases[] = {
      {"nothing added", [](PoolBytes& b) { b.utf8("a").ref(8, 1); }, [](ConstPool&) {}, [](PoolBytes&) {}},
      {"a text and a string after a long", [](PoolBytes& b) { b.utf8("a").longValue(7, 8); },
       [](ConstPool& p) {
         EXPECT_EQ(p.addString("b"), 5);
         EXPECT_EQ(p.addUtf8("a"), 1) << "found among the read entries";
       },
       [](PoolBytes& b) { b.utf8("b").ref(8, 4); }},
      {"a method reference naming read texts",
       [](PoolBytes& b) { b.utf8("java/lang/Object").ref(7, 1).utf8("<init>").utf8("()V"); },
       [](ConstPool& p) { EXPECT_EQ(p.addMethodRef("java/lang/Object", "<init>", "()V"), 6); },
       [](PoolBytes& b) { b.ref2(12, 3, 4).ref2(10, 2, 5); }},
      {"a long after the read entries", [](PoolBytes& b) { b.utf8("x"); },
       [](ConstPool& p) {
         EXPECT_EQ(p.addLong(0x100000002ll), 2);
         EXPECT_EQ(p.addInteger(3), 4);
       },
       [](PoolBytes& b) { b.longValue(1, 2).ref2(3, 0, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolBytes read;
    c.read(read);
    Bytes input = read.done().bytes;
    PoolBytes expected;
    c.read(expected);
    c.expectedAdded(expected);
    Bytes written = expected.done().bytes;

    ClassBytesStream in(input);
    Context ctx;
    ConstPool pool(&ctx);
    in >> pool;
    ASSERT_FALSE(in.error);
    c.add(pool);
    EXPECT_FALSE(ctx.error) << ctx.message;
    ClassBytesStream out;
    out << pool;
    EXPECT_EQ(out.bytes, written);
  }
}

// What an entry names, asked of a read pool before any entry is made (read
// where it lies) and again once every entry is made and loaded: the same
// answers, and a kind other than the one asked for is refused.
TEST(ConstPool, NamedTextsAreTheSameReadInPlaceOrFromMadeEntries) {
  PoolBytes b;
  b.utf8("java/lang/Object")  // 1
      .ref(7, 1)              // 2 Class
      .utf8("m")              // 3
      .utf8("()V")            // 4
      .ref2(12, 3, 4)         // 5 NameAndType
      .ref2(10, 2, 5)         // 6 Methodref
      .ref(8, 1)              // 7 String
      .ref(8, 2)              // 8 String naming a Class, not a text
      .ref2(12, 3, 2)         // 9 NameAndType whose descriptor is no text
      .ref2(10, 7, 5)         // 10 Methodref whose class is a String
      .ref2(9, 2, 9)          // 11 Fieldref
      .ref2(11, 2, 5);        // 12 InterfaceMethodref
  const Bytes bytes = b.done().bytes;
  struct Text {
    u2 index;
    u1 tag;
    bool found;
    const char* text;
  };
  const Text texts[] = {{2, ConstantClass::TAG, true, "java/lang/Object"},
                        {7, ConstantString::TAG, true, "java/lang/Object"},
                        {8, ConstantString::TAG, true, ""},
                        {7, ConstantClass::TAG, false, ""},
                        {1, ConstantString::TAG, false, ""},
                        {0, ConstantString::TAG, false, ""},
                        {200, ConstantString::TAG, false, ""}};
  struct NameAndType {
    u2 index;
    bool found;
    const char* name;
    const char* descriptor;
  };
  const NameAndType nats[] = {
      {5, true, "m", "()V"}, {9, true, "", ""}, {6, false, "", ""}, {200, false, "", ""}};
  struct Member {
    u2 index;
    u1 tag;
    const char* className;
    const char* name;
    const char* descriptor;
  };
  const Member members[] = {{6, ConstantMethodRef::TAG, "java/lang/Object", "m", "()V"},
                            {10, ConstantMethodRef::TAG, "", "", ""},
                            {11, ConstantFieldRef::TAG, "java/lang/Object", "", ""},
                            {12, ConstantInterfaceMethodRef::TAG, "java/lang/Object", "m", "()V"}};
  struct Refused {
    u2 index;
    u1 tag;
  };
  const Refused refused[] = {{6, ConstantInterfaceMethodRef::TAG},
                             {12, ConstantMethodRef::TAG},
                             {5, ConstantMethodRef::TAG},
                             {0, ConstantMethodRef::TAG},
                             {200, ConstantMethodRef::TAG}};
  for (bool madeFirst : {false, true}) {
    SCOPED_TRACE(madeFirst ? "entries made first" : "read in place");
    Context ctx;
    ConstPool pool(&ctx);
    ClassBytesStream s(bytes);
    s >> pool;
    ASSERT_FALSE(s.error);
    if (madeFirst) {
      for (u2 i = 1; i < pool.slotCount(); ++i) {
        ASSERT_NE(pool[i].entry, nullptr) << i;
      }
    }
    for (const Text& t : texts) {
      std::string_view text = "unchanged";
      EXPECT_EQ(pool.textOf(t.index, t.tag, text), t.found) << t.index;
      EXPECT_EQ(text, t.found ? t.text : "unchanged") << t.index;
    }
    for (const NameAndType& n : nats) {
      std::string_view name = "unchanged";
      std::string_view descriptor = "unchanged";
      EXPECT_EQ(pool.nameAndTypeOf(n.index, name, descriptor), n.found) << n.index;
      EXPECT_EQ(name, n.found ? n.name : "unchanged") << n.index;
      EXPECT_EQ(descriptor, n.found ? n.descriptor : "unchanged") << n.index;
    }
    for (const Refused& r : refused) {
      std::string_view className = "unchanged";
      std::string_view name = "unchanged";
      std::string_view descriptor = "unchanged";
      EXPECT_FALSE(pool.memberRefOf(r.index, r.tag, className, name, descriptor)) << r.index;
      EXPECT_EQ(className, "unchanged") << r.index;
      EXPECT_EQ(name, "unchanged") << r.index;
      EXPECT_EQ(descriptor, "unchanged") << r.index;
    }
    for (const Member& m : members) {
      std::string_view className = "unchanged";
      std::string_view name = "unchanged";
      std::string_view descriptor = "unchanged";
      EXPECT_TRUE(pool.memberRefOf(m.index, m.tag, className, name, descriptor)) << m.index;
      EXPECT_EQ(className, m.className) << m.index;
      EXPECT_EQ(name, m.name) << m.index;
      EXPECT_EQ(descriptor, m.descriptor) << m.index;
      const ConstPoolElementRef& r = pool[m.index];
      ASSERT_NE(r.entry, nullptr) << m.index;
      const auto& ref = static_cast<const ConstantMemberRef&>(*r.entry);
      EXPECT_EQ(ref.className, m.className) << m.index;
      EXPECT_EQ(ref.name, m.name) << m.index;
      EXPECT_EQ(ref.descriptor, m.descriptor) << m.index;
    }
  }
}
