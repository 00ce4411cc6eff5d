// The read-only class parser: it reports what the full reader reads, on every
// class of the JDK images; it parses a constant pool alone; and it stops at
// the end of its input, however the input was cut.
#include <gtest/gtest.h>

#include "classfile/Class.h"
#include "classfile/ClassParser.h"
#include "classfile/ClassTestSupport.h"
#include "classfile/ParserCompanions.h"
#include "classfile/support/ClassSweep.h"
#include "classfile/support/JdkClasses.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Appends the low 16 bits of v, high byte first. Higher bits are dropped, so 0x12345 would be
// written as 0x23 0x45; u4 depends on the high-byte-first order too.
void u2(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

void u4(Bytes& b, unsigned v) {
  u2(b, v >> 16);
  u2(b, v & 0xFFFF);
}

// Writes one pool entry of 3 + size bytes: tag 1, a two-byte length, then the text. The length
// keeps only 16 bits while the text is inserted whole, so a text over 65535 bytes would put the
// two out of step.
void utf8(Bytes& b, const std::string& text) {
  b.push_back(1);
  u2(b, static_cast<unsigned>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
}

// The cast is unchecked, so the caller has to know the concrete type already. encode learns it
// from the tag before each use.
template <typename T>
const T& as(const ConstantPoolElement& e) {
  return static_cast<const T&>(e);
}

// A parser's entry encoded again as the class file holds it.
Bytes encode(const ConstantPoolElement& e) {
  // The tag leads the encoded entry and also decides which type the casts below may name. Encoding
  // gives the two readers' unrelated entry types a common form that can be compared byte for byte.
  Bytes b{e.tag};
  switch (e.tag) {
    case 1:
      u2(b, as<ConstantUtf8>(e).length);
      b.insert(b.end(), as<ConstantUtf8>(e).bytes.begin(), as<ConstantUtf8>(e).bytes.end());
      break;
    case 3:
      u4(b, as<ConstantInteger>(e).value);
      break;
    case 4:
      // u4 takes an unsigned integer, so this works on the float's raw bits and not on its numeric
      // value: 1.5f has to come out as 0x3FC00000, not as 1.
      u4(b, as<ConstantFloat>(e).value);
      break;
    case 5:
      // Eight-byte constants go out as two words, high word first, which makes the entry 9 bytes
      // long with its tag.
      u4(b, as<ConstantLong>(e).highBytes);
      u4(b, as<ConstantLong>(e).lowBytes);
      break;
    case 6:
      u4(b, as<ConstantDouble>(e).highBytes);
      u4(b, as<ConstantDouble>(e).lowBytes);
      break;
    case 7:
      u2(b, as<ConstantClass>(e).nameIndex);
      break;
    case 8:
      u2(b, as<ConstantString>(e).stringIndex);
      break;
    case 16:
      u2(b, as<ConstantMethodType>(e).descriptorIndex);
      break;
    case 19:
      u2(b, as<ConstantModule>(e).nameIndex);
      break;
    case 20:
      u2(b, as<ConstantPackage>(e).nameIndex);
      break;
    // Field, method and interface method references share one layout, two indices after the tag,
    // so one cast serves all three tags.
    case 9:
    case 10:
    case 11:
      u2(b, as<ConstantMemberReference>(e).classIndex);
      u2(b, as<ConstantMemberReference>(e).nameAndTypeIndex);
      break;
    case 12:
      u2(b, as<ConstantNameAndType>(e).nameIndex);
      u2(b, as<ConstantNameAndType>(e).descriptorIndex);
      break;
    case 17:
    case 18:
      u2(b, as<ConstantDynamicReference>(e).bootstrapMethodAttrIndex);
      u2(b, as<ConstantDynamicReference>(e).nameAndTypeIndex);
      break;
    case 15:
      // The reference kind is a single byte, which makes this entry 4 bytes long where the other
      // entries of two parts take 5.
      b.push_back(as<ConstantMethodHandle>(e).referenceKind);
      u2(b, as<ConstantMethodHandle>(e).referenceIndex);
      break;
    default:
      break;
  }
  return b;
}

// Declared ahead because compareCode, defined first, passes its nested attributes to it. The
// answer is "" when both sides agree, otherwise a message for the first difference, led by where.
std::string compareAttributes(const ClassFile& f, const AttributeArray& ours, uint16_t count,
                              const RUD::Attributes& theirs, const std::string& where);

// The Code attribute against the full reader's code, read and never visited.
std::string compareCode(const ClassFile& f, const Code& ours, const RUD::Code& theirs,
                        const std::string& where) {
  if (ours.maxStack != theirs.max_stack || ours.maxLocals != theirs.max_locals) return where + ": max values";
  // The parser's own length field is checked against its vector first, so a mismatch between the
  // two is reported even when the bytes themselves are right.
  if (ours.codeLength != ours.code.size() || ours.code != bytesOf(theirs.buffer.code))
    return where + ": code bytes";
  if (ours.exceptionTableLength != theirs.exceptionTable.size() ||
      ours.exceptionTable.size() != ours.exceptionTableLength) {
    return where + ": exception table";
  }
  for (unsigned i = 0; i < ours.exceptionTable.size(); ++i) {
    const ExceptionTable& e = ours.exceptionTable[i];
    const RUD::ExceptionHandler& h = theirs.exceptionTable[i];
    // The parser keeps bytecode offsets as read, while the full reader's handler keeps positions
    // that its mapper has to turn back into offsets. Both sides are offsets only after toBc.
    if (e.startPc != h.mapper->toBc(h.start) || e.endPc != h.mapper->toBc(h.end) ||
        e.handlerPc != h.mapper->toBc(h.handler) || e.catchType != h.catchTypeIndex) {
      return where + ": handler " + std::to_string(i);
    }
  }
  // The suffix tells nested attributes from the method's own: a difference in a Signature header
  // of the method reads "method ...: Signature header", and one inside its code reads "method
  // .../Code: ...".
  return compareAttributes(f, ours.attributes, ours.attributesCount, theirs.attributes, where + "/Code");
}

std::string compareAttributes(const ClassFile& f, const AttributeArray& ours, uint16_t count,
                              const RUD::Attributes& theirs, const std::string& where) {
  // Both lists must have exactly count elements before the loop indexes them side by side with the
  // same i.
  if (count != theirs.rawList.size() || ours.size() != count) return where + ": attribute count";
  // The names for which the parser must build an object. Any other name, such as StackMapTable,
  // must leave a null slot. A name added to the parser has to be added here too, or the sweep
  // reports it as recognised wrongly.
  static const std::vector<std::string> known = {"Code",
                                                 "ConstantValue",
                                                 "Exceptions",
                                                 "InnerClasses",
                                                 "Synthetic",
                                                 "SourceFile",
                                                 "LineNumberTable",
                                                 "LocalVariableTable",
                                                 "LocalVariableTypeTable",
                                                 "Deprecated",
                                                 "EnclosingMethod",
                                                 "Signature",
                                                 "SourceDebugExtension"};
  for (unsigned i = 0; i < count; ++i) {
    const RUD::Attribute& raw = theirs.rawList[i];
    bool recognised = std::find(known.begin(), known.end(), raw.name) != known.end();
    const Attribute* a = ours[i].get();
    // Checks both directions: a known name left null fails, and so does an unknown name that was
    // given an object. The null slot keeps later attributes at the same index as in the full
    // reader's list.
    if ((a != nullptr) != recognised) return where + ": " + std::string(raw.name) + " recognised wrongly";
    if (a == nullptr) continue;
    // For most recognised attributes the check ends with the header. The contents are compared
    // here for SourceDebugExtension alone; those of Code are compared by compareWithModel through
    // compareCode.
    if (a->nameIndex != raw.nameIndex || a->length != raw.info.length)
      return where + ": " + std::string(raw.name) + " header";
    if (const auto* sde = dynamic_cast<const SourceDebugExtension*>(a)) {
      if (sde->debugExtension != Bytes(raw.info.data, raw.info.data + raw.info.length)) {
        return where + ": SourceDebugExtension bytes";
      }
    }
  }
  (void)f;
  return "";
}

// A template because it is called with the full reader's fields and with its methods. Theirs needs
// modifiers, nameIndex, descriptorIndex and attributes; on the parser's side the base Member
// covers both kinds.
template <typename Theirs>
std::string compareMember(const ClassFile& f, const Member& ours, const Theirs& theirs,
                          const std::string& where) {
  if (ours.accessFlags != theirs.modifiers || ours.nameIndex != theirs.nameIndex ||
      ours.descriptorIndex != theirs.descriptorIndex) {
    return where + ": header";
  }
  return compareAttributes(f, ours.attributes, ours.attributesCount, theirs.attributes, where);
}

// "" when the parser read the same class as the full reader did.
std::string compareWithModel(const Bytes& bytes) {
  ClassParser parser;
  std::unique_ptr<ClassFile> f(parser.parse(bytes.data(), bytes.size()));
  if (!f) return "no result";
  // A good parse stops exactly on the last byte. inputEnded must still be false there: it reports
  // that a read wanted more than there was, not that the position has reached the end.
  if (parser.byteCount() != static_cast<int32_t>(bytes.size()) || parser.inputEnded())
    return "consumed wrongly";
  auto c = readClass(bytes);
  if (f->majorVersion != c->version.major || f->minorVersion != c->version.minor) return "version";
  // The count is one more than the number of stored slots, since index 0 has no slot: a count of 6
  // goes with a vector of 5.
  if (f->constantPoolCount != c->pool.slotCount() || f->constantPool.size() + 1 != f->constantPoolCount) {
    return "pool count";
  }
  for (unsigned k = 1; k < f->constantPoolCount; ++k) {
    const RUD::ConstPoolElementRef& r = c->pool[static_cast<unsigned short>(k)];
    const ConstantPoolElement* e = f->constant(k);
    // An index can be empty on both sides, as the second index of a Long or Double is. Presence
    // has to agree before either entry is dereferenced.
    if ((e == nullptr) != (r.entry == nullptr)) return "pool entry " + std::to_string(k) + " presence";
    if (e == nullptr) continue;
    // A new stream for each entry, so that s.bytes holds this entry's encoding and nothing from
    // the one before.
    RUD::ClassBytesStream s;
    s << *r.entry;
    if (encode(*e) != s.bytes) return "pool entry " + std::to_string(k);
  }
  if (f->accessFlags != c->modifiers || f->thisClass != c->nameIndex || f->superClass != c->superIndex) {
    return "class header";
  }
  if (f->interfacesCount != c->interfaces.size()) return "interfaces";
  for (unsigned i = 0; i < f->interfacesCount; ++i) {
    if (f->interfaces[i] != c->interfaces[i].classIndex) return "interface " + std::to_string(i);
  }
  if (f->fieldsCount != c->fields.size() || f->fields.size() != f->fieldsCount) return "field count";
  for (unsigned i = 0; i < f->fieldsCount; ++i) {
    std::string why = compareMember(*f, *f->fields[i], c->fields[i], "field " + c->fields[i].name);
    if (!why.empty()) return why;
  }
  if (f->methodsCount != c->methods.size() || f->methods.size() != f->methodsCount) return "method count";
  for (unsigned i = 0; i < f->methodsCount; ++i) {
    const Method& m = *f->methods[i];
    const RUD::Method& theirs = c->methods[i];
    std::string where = "method " + theirs.name + theirs.descriptor;
    std::string why = compareMember(*f, m, theirs, where);
    if (!why.empty()) return why;
    const Code* code = nullptr;
    for (const auto& a : m.attributes) {
      // compareMember has checked only the header of a Code attribute, so the object is picked out
      // here for the deeper comparison. The null test comes first because unrecognised attributes
      // leave null slots.
      if (a != nullptr && f->utf8(a->nameIndex)->equals(ClassConstants::CODE))
        code = dynamic_cast<const Code*>(a.get());
    }
    // Abstract and native methods have no Code, so its absence is fine as long as both readers
    // agree on it. After this check the full reader's code may be used whenever ours is present.
    if ((code != nullptr) != theirs.code.hasData()) return where + ": code presence";
    if (code != nullptr) {
      why = compareCode(*f, *code, theirs.code.innerCast(), where);
      if (!why.empty()) return why;
    }
  }
  return compareAttributes(*f, f->attributes, f->attributesCount, c->attributes, "class");
}

}  // namespace

TEST(ClassParser, ReadsEveryClassOfTheJdk17ImageAsTheFullReaderDoes) {
  ClassFiles::expectEveryImageClass(OSTREL_JDK17_HOME, 20000, compareWithModel);
}

TEST(ClassParser, ReadsEveryClassOfTheJdk25ImageAsTheFullReaderDoes) {
  ClassFiles::expectEveryImageClass(ClassFiles::JDK25_HOME, 20000, compareWithModel);
}

namespace {

// A class file made of the given pool entries (count first) and the bytes
// after the pool.
Bytes classFile(unsigned poolCount, const Bytes& entries, const Bytes& rest) {
  // The header takes 4 + 2 + 2 + 2 = 10 bytes, so the first pool entry starts at offset 10.
  // poolCount is written as given and not checked against entries, which lets a test claim 65535
  // with no entries behind it.
  Bytes b;
  u4(b, 0xCAFEBABE);
  u2(b, 0);
  u2(b, 52);
  u2(b, poolCount);
  b.insert(b.end(), entries.begin(), entries.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Flags, this, super, no interfaces, then the given fields/methods/attributes.
Bytes body(const Bytes& afterInterfaces) {
  Bytes b;
  // These four values take 8 bytes. This and super are index 0, which names no entry; the parses
  // expected to succeed below show that the parser does not resolve them.
  u2(b, 0x21);
  u2(b, 0);
  u2(b, 0);
  u2(b, 0);
  b.insert(b.end(), afterInterfaces.begin(), afterInterfaces.end());
  return b;
}

// Three two-byte counts of zero: fields, methods and class attributes.
const Bytes NO_MEMBERS = {0, 0, 0, 0, 0, 0};

// Parses a bare pool through the base class's hooks. feed supplies the input, the size hook
// supplies the count that the input lacks, and the two remaining hooks record where the pool began
// and how often its end was reported.
class PoolOnlyParser : public ClassParser {
 public:
  explicit PoolOnlyParser(uint16_t count) : presetCount(count) {}
  void markConstantPoolSize(ClassFile*) override { markedAt = byteCount(); }
  // Answering false keeps the parser from taking two bytes of the input as the count. The count
  // must therefore be stored before returning, as the input has none to give.
  bool shouldReadConstantPoolSize(ClassFile* f) override {
    f->constantPoolCount = presetCount;
    return false;
  }
  void constantPoolRead(ClassFile*) override { ++poolsRead; }
  void feed(const Bytes& b) { appendInput(b.data(), b.size()); }

  uint16_t presetCount;
  // Starts at -1 because 0 is a real answer: it tells a hook that never ran from one that ran
  // before any byte was consumed.
  int32_t markedAt = -1;
  int poolsRead = 0;
};

// Stops a parse early: fieldsRead answers false, which ends it with the fields in place. The other
// hooks record the offset of the field count and the name and descriptor indices in reading order.
class FieldsOnlyParser : public ClassParser {
 public:
  void markFieldsSize(ClassFile*) override { fieldsAt = byteCount(); }
  void fieldRead(int name, int descriptor) override { seen.emplace_back(name, descriptor); }
  bool fieldsRead(ClassFile*) override { return false; }

  int32_t fieldsAt = -1;
  std::vector<std::pair<int, int>> seen;
};

Bytes someJdkClass(const std::string& relative) {
  std::string error;
  std::string dir = ClassFiles::extractImage(
      OSTREL_JDK17_HOME, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  Bytes b;
  // A failed read is reported without stopping the caller, which then goes on with the bytes as
  // readFile left them. The extraction error is printed here because it is not checked by itself.
  EXPECT_TRUE(ClassFiles::readFile(dir + "/java.base/" + relative, b)) << error;
  return b;
}

}  // namespace

TEST(ClassParser, PoolEdgeCases) {
  {  // count 1: no entries, nothing read after the count
    Bytes bytes = classFile(1, {}, body(NO_MEMBERS));
    ClassParser p;
    std::unique_ptr<ClassFile> f(p.parse(bytes.data(), bytes.size()));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->constantPool.empty());
    EXPECT_EQ(p.byteCount(), static_cast<int32_t>(bytes.size()));
  }
  {  // a Long at index 3 takes 3 and 4; the next entry read is index 5
    Bytes e;
    utf8(e, "a");
    utf8(e, "b");
    e.push_back(5);
    u4(e, 1);
    u4(e, 2);
    utf8(e, "after");
    // The count is 6 for four written entries: "a" and "b" take indices 1 and 2, the Long takes 3
    // and 4, "after" takes 5, and one is added because the count runs one past the last index.
    Bytes bytes = classFile(6, e, body(NO_MEMBERS));
    ClassParser p;
    std::unique_ptr<ClassFile> f(p.parse(bytes.data(), bytes.size()));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->constantPool.size(), 5u);
    ASSERT_NE(f->constant(3), nullptr);
    EXPECT_EQ(f->constant(3)->tag, 5);
    EXPECT_EQ(static_cast<const ConstantLong*>(f->constant(3))->lowBytes, 2u);
    EXPECT_EQ(f->constant(4), nullptr);
    ASSERT_NE(f->utf8(5), nullptr);
    EXPECT_EQ(f->utf8(5)->toString(), "after");
  }
  {  // tag 2 names no constant: the JVM refuses the class, and so does the parser
    Bytes e{2};
    utf8(e, "x");
    Bytes bytes = classFile(3, e, body(NO_MEMBERS));
    ClassParser p;
    std::unique_ptr<ClassFile> f(p.parse(bytes.data(), bytes.size()));
    EXPECT_FALSE(f);
    // Offset 10 is the position of the tag byte itself, right behind the 10-byte header, and not
    // the position after reading it.
    EXPECT_EQ(p.errorMessage(), "Unknown constant pool tag 2 at entry 1, offset 10.");
  }
  {  // a Utf8 of 40,000 bytes in a pool of 40,000 entries
    Bytes e;
    // 40,000 does not fit a signed 16-bit number, where it would become -25536. The text length
    // here and the index 39999 below both check that the values are treated as unsigned.
    utf8(e, std::string(40000, 'q'));
    // Each text carries its own index, so a pool shifted by one entry would show up as a wrong
    // name at 39999.
    for (int i = 2; i < 40000; ++i) utf8(e, "n" + std::to_string(i));
    Bytes bytes = classFile(40000, e, body(NO_MEMBERS));
    ClassParser p;
    std::unique_ptr<ClassFile> f(p.parse(bytes.data(), bytes.size()));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->utf8(1)->length, 40000);
    EXPECT_EQ(f->utf8(39999)->toString(), "n39999");
    EXPECT_EQ(p.byteCount(), static_cast<int32_t>(bytes.size()));
  }
}

TEST(ClassParser, AttributesAreRecognisedByTheirExactName) {
  Bytes e;
  // "Sig" is a prefix of "Signature", so a comparison of just the leading characters could take
  // one for the other.
  utf8(e, "Sig");
  utf8(e, "Signature");
  Bytes rest;
  u2(rest, 0);  // fields
  u2(rest, 0);  // methods
  u2(rest, 2);
  u2(rest, 1);  // "Sig", skipped by its length
  // The length counts only the bytes after the six-byte attribute header. If the skip were not
  // exactly 3, the next header would be read from the wrong place and "Signature" would not be
  // found.
  u4(rest, 3);
  rest.insert(rest.end(), {0xAA, 0xBB, 0xCC});
  u2(rest, 2);  // "Signature"
  u4(rest, 2);
  u2(rest, 7);
  Bytes bytes = classFile(3, e, body(rest));
  ClassParser p;
  std::unique_ptr<ClassFile> f(p.parse(bytes.data(), bytes.size()));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->attributes.size(), 2u);
  EXPECT_EQ(f->attributes[0], nullptr);
  auto* sig = dynamic_cast<Signature*>(f->attributes[1].get());
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->signatureIndex, 7);
  EXPECT_EQ(sig->length, 2u);
}

// The method analyzer's way: a pool as the JVM hands it out, without header
// or count, with the count preset.
TEST(ClassParser, ParsesAConstantPoolAlone) {
  Bytes cls = someJdkClass("java/util/HashMap.class");
  ClassParser whole;
  std::unique_ptr<ClassFile> full(whole.parse(cls.data(), cls.size()));
  ASSERT_TRUE(full);
  // The pool's bytes: from after the count to the class's access flags.
  PoolOnlyParser probe(full->constantPoolCount);
  size_t poolEnd = 0;
  {
    // The pool's end is not stored in the result, so it is taken from byteCount at the moment the
    // hook reports the pool as read.
    struct EndFinder : ClassParser {
      void constantPoolRead(ClassFile*) override { end = byteCount(); }
      int32_t end = 0;
    } finder;
    std::unique_ptr<ClassFile> again(finder.parse(cls.data(), cls.size()));
    poolEnd = static_cast<size_t>(finder.end);
  }
  Bytes pool(cls.begin() + 10, cls.begin() + static_cast<std::ptrdiff_t>(poolEnd));

  probe.feed(pool);
  ClassFile alone;
  probe.parseConstantPool(&alone);
  // The mark is made before any input is consumed, so for a pool without header it is 0.
  EXPECT_EQ(probe.markedAt, 0);
  EXPECT_EQ(probe.poolsRead, 1);
  EXPECT_FALSE(probe.inputEnded());
  EXPECT_EQ(probe.byteCount(), static_cast<int32_t>(pool.size()));
  ASSERT_EQ(alone.constantPool.size(), full->constantPool.size());
  for (unsigned k = 1; k < full->constantPoolCount; ++k) {
    const ConstantPoolElement* a = alone.constant(k);
    const ConstantPoolElement* b = full->constant(k);
    ASSERT_EQ(a == nullptr, b == nullptr) << k;
    if (a != nullptr) {
      EXPECT_EQ(encode(*a), encode(*b)) << k;
    }
  }

  // A preset count of n reads exactly n - 1 positions, whatever follows.
  PoolOnlyParser three(3);
  Bytes two;
  utf8(two, "one");
  utf8(two, "two");
  // The start of a third Utf8 that claims 5 bytes and has none. Reading one entry too many would
  // run into the end of the input.
  two.insert(two.end(), {1, 0, 5});
  three.feed(two);
  ClassFile small;
  three.parseConstantPool(&small);
  EXPECT_EQ(small.constantPool.size(), 2u);
  // Two entries of 1 + 2 + 3 bytes each make 12; the three bytes behind them stay unread.
  EXPECT_EQ(three.byteCount(), 12);

  // A pool cut short keeps what was read before the cut.
  PoolOnlyParser cut(full->constantPoolCount);
  // Half the pool may end in the middle of an entry, so the position is only bounded below, not
  // given exactly.
  cut.feed(Bytes(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(pool.size() / 2)));
  ClassFile partial;
  cut.parseConstantPool(&partial);
  EXPECT_TRUE(cut.inputEnded());
  EXPECT_LE(cut.byteCount(), static_cast<int32_t>(pool.size() / 2));
  ASSERT_NE(partial.constant(1), nullptr);
  EXPECT_EQ(encode(*partial.constant(1)), encode(*full->constant(1)));
}

TEST(ClassParser, FieldsReadAnsweringFalseEndsTheParseAfterTheFields) {
  Bytes cls = someJdkClass("java/util/HashMap.class");
  FieldsOnlyParser p;
  std::unique_ptr<ClassFile> f(p.parse(cls.data(), cls.size()));
  ASSERT_TRUE(f);
  EXPECT_GT(p.fieldsAt, 10);
  EXPECT_EQ(p.seen.size(), f->fieldsCount);
  ASSERT_FALSE(p.seen.empty());
  EXPECT_EQ(p.seen[0].first, f->fields[0]->nameIndex);
  // Stopping early still gives a result, but the parts after the fields keep zero counts and empty
  // lists. A zero here does not mean that the class has no methods.
  EXPECT_EQ(f->methodsCount, 0);
  EXPECT_TRUE(f->methods.empty());
  EXPECT_EQ(f->attributesCount, 0);
}

// Cut anywhere, the input gives no result and the parser consumes nothing
// past the cut: no counts or lengths made of missing bytes are acted on.
TEST(ClassParser, TruncatedInputIsRejectedAtItsEnd) {
  for (const char* name :
       {"java/util/HashMap.class", "java/lang/Object.class", "java/util/Map$Entry.class"}) {
    Bytes cls = someJdkClass(name);
    // Every cut of the small classes; every 7th of the large one.
    const size_t step = cls.size() > 4000 ? 7 : 1;
    // The loop stops short of the full size, so each length tried is a real truncation and must be
    // refused. Cut 0 covers empty input.
    for (size_t cut = 0; cut < cls.size(); cut += step) {
      ClassParser p;
      // The buffer still holds the whole class behind the cut; only the length passed is shorter.
      // Reading too far would find valid bytes and not crash, so the check on byteCount is what
      // reveals it.
      std::unique_ptr<ClassFile> f(p.parse(cls.data(), cut));
      ASSERT_FALSE(f) << name << " cut at " << cut;
      ASSERT_TRUE(p.inputEnded()) << name << " cut at " << cut;
      ASSERT_LE(p.byteCount(), static_cast<int32_t>(cut)) << name << " cut at " << cut;
    }
  }
  // The worst cases a truncated file can make: 65535 fields, and an
  // attribute of nearly 4 GiB to skip.
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes manyFields = classFile(1, {}, body({0xFF, 0xFF}));
  Bytes hugeAttribute;
  u2(hugeAttribute, 0);
  u2(hugeAttribute, 0);
  u2(hugeAttribute, 1);
  u2(hugeAttribute, 1);
  // As a signed 32-bit number this length is -16. Added to a 32-bit position it would move
  // backwards, so it has to be refused against the bytes that are left. Index 1 names "Whatever",
  // which the parser skips by length.
  u4(hugeAttribute, 0xFFFFFFF0);
  Bytes e;
  utf8(e, "Whatever");
  std::vector<Case> cases = {{"65535 fields", manyFields},
                             {"huge attribute", classFile(2, e, body(hugeAttribute))},
                             {"pool of 65535", classFile(0xFFFF, {}, {})}};
  for (const Case& c : cases) {
    ClassParser p;
    std::unique_ptr<ClassFile> f(p.parse(c.bytes.data(), c.bytes.size()));
    EXPECT_FALSE(f) << c.what;
    EXPECT_TRUE(p.inputEnded()) << c.what;
    EXPECT_LE(p.byteCount(), static_cast<int32_t>(c.bytes.size())) << c.what;
  }
}

// Bytes after the class are refused, as the JVM refuses them; a file and its
// bytes parse alike.
TEST(ClassParser, PaddingIsRefusedAndFilesParseAsBytes) {
  Bytes cls = someJdkClass("java/util/HashMap.class");
  Bytes padded = cls;
  padded.insert(padded.end(), 4096, 0xFF);
  ClassParser refusing;
  // The unique_ptr frees the result should the parser wrongly return one, so a failure here does
  // not leak as well.
  EXPECT_FALSE(std::unique_ptr<ClassFile>(refusing.parse(padded.data(), padded.size())));
  EXPECT_EQ(refusing.errorMessage(),
            "Extra bytes at the end of class file: 4096 after offset " + std::to_string(cls.size()) + ".");
  ClassParser p;
  std::unique_ptr<ClassFile> f(p.parse(cls.data(), cls.size()));
  ASSERT_TRUE(f);
  EXPECT_TRUE(p.errorMessage().empty());
  EXPECT_EQ(p.byteCount(), static_cast<int32_t>(cls.size()));

  std::string error;
  std::string dir = ClassFiles::extractImage(
      OSTREL_JDK17_HOME, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  ClassParser fromFile;
  std::unique_ptr<ClassFile> g(fromFile.parse(dir + "/java.base/java/util/HashMap.class"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->methodsCount, f->methodsCount);
  EXPECT_EQ(fromFile.byteCount(), static_cast<int32_t>(cls.size()));

  ClassParser missing;
  EXPECT_FALSE(missing.parse(dir + "/no/such/File.class"));
  Bytes notAClass = cls;
  // Only the first magic byte differs from a class that parsed above, so nothing else can be the
  // cause of the refusal.
  notAClass[0] = 0xCB;
  ClassParser wrongMagic;
  EXPECT_FALSE(wrongMagic.parse(notAClass.data(), notAClass.size()));
}

TEST(ParserCompanions, StringOperations) {
  String s("com/acme/Widget$Inner");
  EXPECT_EQ(s.length(), 21);
  EXPECT_EQ(s.charAt(0), 'c');
  EXPECT_EQ(s.charAt(-1), -1);
  EXPECT_EQ(s.charAt(21), -1);
  // 0xE9 is 233, and 233 - 256 = -23: bytes are read as signed.
  EXPECT_EQ(String("\xE9").charAt(0), -23) << "a byte above 127 reads as a negative value";
  EXPECT_TRUE(s.startsWith("com/acme/"));
  EXPECT_FALSE(s.startsWith("com/acme/Widget$Inner$More"));
  EXPECT_TRUE(s.startsWith(""));
  EXPECT_EQ(s.firstIndexOf('/'), 3);
  EXPECT_EQ(s.lastIndexOf('/'), 8);
  EXPECT_EQ(s.firstIndexOf('#'), -1);
  EXPECT_EQ(s.substring(9, 15).str(), "Widget");
  struct Cut {
    int begin, end;
    const char* expected;
  };
  // Bounds are clamped to the text: -5 becomes 0 and 100 becomes 21. A begin past the end of the
  // text, or past the end index, gives an empty string.
  for (const Cut& c : std::vector<Cut>{{-5, 3, "com"}, {15, 100, "$Inner"}, {10, 4, ""}, {30, 40, ""}}) {
    EXPECT_EQ(s.substring(c.begin, c.end).str(), c.expected) << c.begin << ".." << c.end;
  }
  String copy = s.replaceAll('/', '.');
  EXPECT_EQ(copy.str(), "com.acme.Widget$Inner");
  EXPECT_EQ(s.str(), "com.acme.Widget$Inner") << "replaced in place";
  EXPECT_EQ(String::valueOf(-4711).str(), "-4711");
  EXPECT_EQ(String(static_cast<const char*>(nullptr)).length(), 0);
}

TEST(ParserCompanions, StreamWritesAndTruncates) {
  const std::string path = ::testing::TempDir() + "/parser-companion-stream.txt";
  {
    Stream s(path);
    ASSERT_TRUE(s.isOpen());
    &s << std::string("first") << Stream::endl;
  }
  {
    // The first stream has gone out of scope, so this opens the finished file again and must empty
    // it; otherwise "first" would still be there.
    Stream s(path);
    // The operator takes and returns a Stream pointer, which is why the chain starts from &s.
    Stream* p = &s << std::string("second") << Stream::endl;
    EXPECT_EQ(p, &s);
    Bytes now;
    // Read while s is still open, so the text can be there only if endl flushed it; closing the
    // stream cannot have done so.
    ASSERT_TRUE(ClassFiles::readFile(path, now));
    EXPECT_EQ(std::string(now.begin(), now.end()), "second\n") << "flushed at once, the old text gone";
  }
  Stream missing("/no/such/folder/file.txt");
  EXPECT_FALSE(missing.isOpen());
  // Writing to a stream that failed to open drops the text but still returns the pointer, so a
  // longer chain would carry on.
  EXPECT_EQ(&missing << std::string("dropped"), &missing);
  std::remove(path.c_str());
}
