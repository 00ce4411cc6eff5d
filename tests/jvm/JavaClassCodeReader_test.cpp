// The class-name reader runs on bytes an application hands to the JVM: it
// must answer from well-formed bytes and refuse every malformed or truncated
// input safely.

#include "jvm/JavaClassCodeReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Constant-pool entries, each written as its tag and data.
Bytes utf8(const std::string& text) {
  // The length is written as a big-endian pair whose high byte is fixed at 0, so text must stay
  // under 256 bytes. utf8("a/B") gives 1, 0, 3, 'a', '/', 'B'.
  Bytes b{1, 0, static_cast<unsigned char>(text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
Bytes classRef(int nameIndex) {
  return {7, 0, static_cast<unsigned char>(nameIndex)};
}
// Tag 5 and eight data bytes holding 42. A Long is one element of a pool vector but uses up two
// pool indexes, so callers must add two for it in poolCount.
Bytes longEntry() {
  return {5, 0, 0, 0, 0, 0, 0, 0, 42};
}

// A class file cut after its super-class index.
Bytes classFile(const std::vector<Bytes>& pool, int poolCount, int thisIndex, int superIndex,
                unsigned magicLast = 0xBE) {
  // poolCount is one more than the last index in use, because indexes begin at 1: the four entries
  // of kPlainPool go with 5. It isn't derived from pool, so a row can also pass a count that
  // doesn't match. magicLast exists so that a row can spoil the last magic byte.
  Bytes b{0xCA, 0xFE, 0xBA, static_cast<unsigned char>(magicLast), 0, 0,
          0,    0x34, 0,    static_cast<unsigned char>(poolCount)};
  for (const Bytes& entry : pool) b.insert(b.end(), entry.begin(), entry.end());
  // Access flags, then the this-class and super-class indexes, each in a low byte. Nothing
  // follows, so the super index is the last two bytes of the input, which the truncation test
  // relies on.
  Bytes tail{0x00, 0x21, 0, static_cast<unsigned char>(thisIndex), 0, static_cast<unsigned char>(superIndex)};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// #1 "a/B", #2 Class #1, #3 "a/Base", #4 Class #3.
const std::vector<Bytes> kPlainPool = {utf8("a/B"), classRef(1), utf8("a/Base"), classRef(3)};
// A Long at #5 takes #6 too; the Class entry at #7 is still found.
const std::vector<Bytes> kLongPool = {utf8("a/B"), utf8("x"),   utf8("a/Base"),
                                      classRef(3), longEntry(), classRef(1)};
// One entry of every other kind between the names and the Class entries.
const std::vector<Bytes> kEveryKindPool = {utf8("a/B"),
                                           {3, 0, 0, 0, 1},              // Integer
                                           {4, 0, 0, 0, 1},              // Float
                                           {6, 0, 0, 0, 0, 0, 0, 0, 1},  // Double (two slots: #4, #5)
                                           {8, 0, 1},                    // String
                                           {9, 0, 1, 0, 1},              // Fieldref
                                           {10, 0, 1, 0, 1},             // Methodref
                                           {11, 0, 1, 0, 1},             // InterfaceMethodref
                                           {12, 0, 1, 0, 1},             // NameAndType
                                           {15, 0, 0, 1},                // MethodHandle, kind byte 0
                                           {16, 0, 1},                   // MethodType
                                           {17, 0, 0, 0, 1},             // Dynamic
                                           {18, 0, 0, 0, 1},             // InvokeDynamic
                                           {19, 0, 1},                   // Module
                                           {20, 0, 1},                   // Package
                                           classRef(1),                  // #17
                                           utf8("java/lang/Object"),     // #18
                                           classRef(18)};                // #19

// #1 Class #4, #2 Class #3, #3 "a/B", #4 "a/Base".
const std::vector<Bytes> kNamesLastPool = {classRef(4), classRef(3), utf8("a/B"), utf8("a/Base")};

// One row of the table. parent selects extractParentClassName() over extractClassName(), and ok is
// the expected return value. name is compared only when ok is true, so the empty names in refused
// rows expect nothing.
struct ReaderCase {
  const char* what;
  Bytes bytes;
  bool parent;
  bool ok;
  const char* name;
};

std::vector<ReaderCase> cases() {
  std::vector<ReaderCase> rows = {
      {"own name", classFile(kPlainPool, 5, 2, 4), false, true, "a/B"},
      {"superclass name", classFile(kPlainPool, 5, 2, 4), true, true, "a/Base"},
      {"wrong magic", classFile(kPlainPool, 5, 2, 4, 0xBF), false, false, ""},
      {"shorter than 10", Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34, 0}, false, false, ""},
      {"Long at #5, Class at #7", classFile(kLongPool, 8, 7, 4), false, true, "a/B"},
      {"index after a Long is unusable", classFile(kLongPool, 8, 6, 4), false, false, ""},
      {"every kind skipped", classFile(kEveryKindPool, 20, 17, 19), true, true, "java/lang/Object"},
      {"Object has no superclass", classFile({utf8("java/lang/Object"), classRef(1)}, 3, 2, 0), true, true,
       ""},
      {"another class without a superclass", classFile(kPlainPool, 5, 2, 0), true, false, ""},
      {"this-class names a String entry", classFile({utf8("a/B"), {8, 0, 1}}, 3, 2, 0), false, false, ""},
      {"this-class names a Utf8 entry", classFile(kPlainPool, 5, 1, 4), false, false, ""},
      {"Class names a Class entry", classFile({utf8("a/B"), classRef(1), classRef(2)}, 4, 3, 2), false, false,
       ""},
      {"Class name index 0", classFile({classRef(0)}, 2, 1, 0), false, false, ""},
      {"Class name index past the pool", classFile({classRef(9)}, 2, 1, 0), false, false, ""},
      {"this-class index 0", classFile(kPlainPool, 5, 0, 4), false, false, ""},
      {"this-class index past the pool", classFile(kPlainPool, 5, 5, 4), false, false, ""},
      {"super index past the pool", classFile(kPlainPool, 5, 2, 9), true, false, ""},
      {"Long in the last slot", classFile({utf8("a/B"), classRef(1), longEntry()}, 4, 2, 0), false, false,
       ""},
      {"empty pool", classFile({}, 0, 1, 0), false, false, ""},
      // Names after the Class entries that name them, the superclass's first.
      {"own name after its Class entry", classFile(kNamesLastPool, 5, 2, 1), false, true, "a/B"},
      {"superclass name after its Class entry", classFile(kNamesLastPool, 5, 2, 1), true, true, "a/Base"},
      {"Class after a Long names a text past it", classFile({classRef(4), longEntry(), utf8("a/B")}, 5, 1, 0),
       false, true, "a/B"},
      {"Class names the slot after a Long", classFile({classRef(3), longEntry(), utf8("a/B")}, 5, 1, 0),
       false, false, ""},
  };
  // The bad entry sits at #2, between the name at #1 and the Class at #3 that this-class names. A
  // reader that guessed a length for an unknown tag could still land on #3 and answer, so the row
  // demands a refusal.
  for (unsigned char tag : {0, 2, 13, 14, 21, 255}) {
    rows.push_back(
        {"invalid tag", classFile({utf8("a/B"), {tag, 0, 1}, classRef(1)}, 4, 3, 0), false, false, ""});
  }
  return rows;
}

}  // namespace

TEST(JavaClassCodeReader, NameTable) {
  for (const ReaderCase& row : cases()) {
    // The starting text makes an empty answer visible: for java/lang/Object the reader has to
    // return true and also overwrite "unchanged" with an empty string.
    std::string name = "unchanged";
    // The reader is given a bare pointer and length. The vector returned by cases() lives until
    // the loop ends, so the bytes outlast the reader.
    ZizoDude::JavaClassCodeReader reader(row.bytes.data(), static_cast<int>(row.bytes.size()));
    const bool ok = row.parent ? reader.extractParentClassName(name) : reader.extractClassName(name);
    EXPECT_EQ(ok, row.ok) << row.what;
    if (row.ok) {
      EXPECT_EQ(name, row.name) << row.what;
    }
  }
}

TEST(JavaClassCodeReader, RefusesEveryTruncation) {
  // These two pools are cut because between them they put two-slot entries and the other entry
  // kinds in the way, so the cuts fall inside many different entry layouts.
  for (const Bytes& whole : {classFile(kLongPool, 8, 7, 4), classFile(kEveryKindPool, 20, 17, 19)}) {
    for (size_t n = 0; n < whole.size(); ++n) {
      // The copy holds exactly n bytes, so nothing of the uncut file lies behind the cut. At n = 0
      // the vector is empty and its data() may be null.
      Bytes cut(whole.begin(), whole.begin() + n);
      std::string name;
      EXPECT_FALSE(
          ZizoDude::JavaClassCodeReader(cut.data(), static_cast<int>(n)).extractParentClassName(name))
          << n;
      // With just the super index cut, the own name can still be answered, so the last two lengths
      // are left out. The kLongPool file has 50 bytes: the parent name is refused for 0 to 49, the
      // own name for 0 to 47.
      if (n + 2 < whole.size()) {
        EXPECT_FALSE(ZizoDude::JavaClassCodeReader(cut.data(), static_cast<int>(n)).extractClassName(name))
            << n;
      }
    }
  }
  std::string name;
  // A null pointer must be refused even when the length claims 10 bytes, and below, a negative
  // length even when the bytes are good.
  EXPECT_FALSE(ZizoDude::JavaClassCodeReader(nullptr, 10).extractClassName(name));
  Bytes bytes = classFile(kPlainPool, 5, 2, 4);
  EXPECT_FALSE(ZizoDude::JavaClassCodeReader(bytes.data(), -1).extractClassName(name));
}

TEST(JavaClassCodeReader, ConstPoolJumpTable) {
  // Indexed by tag: the fixed number of bytes after the tag, or -1 for a tag that is no entry
  // kind. Utf8 (tag 1) gives 2, its length field alone, so the text comes on top. MethodHandle
  // (tag 15) gives 3, matching its entry in kEveryKindPool.
  const int expected[22] = {-1, 2, -1, 4, 4, 8, 8, 2, 2, 4, 4, 4, 4, -1, -1, 3, 2, 4, 4, 2, 2, -1};
  for (int tag = 0; tag < 22; ++tag) {
    EXPECT_EQ(ZizoDude::JavaClassCodeReader::ConstPoolJump(static_cast<unsigned char>(tag)), expected[tag])
        << tag;
  }
}
