#include "classfile/ConstPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

// Reading a pool from class-file bytes: whole pools, edges, and where a read
// that cannot go on stops.

using namespace RUD;
using Bytes = std::vector<unsigned char>;

// A pool of some hundreds of slots (most classes' size) is read whole: every
// slot in its place, a Long's gap where it falls, written back as read.
TEST(ConstPool, APoolOfHundredsOfSlotsIsReadWhole) {
  const u2 count = 700;
  Bytes bytes{count >> 8, count & 0xFF};
  std::vector<u2> longs;
  for (u2 slot = 1; slot < count; ++slot) {
    if (slot % 255 == 0 && slot + 1 < count) {
      // A Long now and then, its gap on either side of a run of 256 slots.
      bytes.insert(bytes.end(), {5, 0, 0, 0, 0, 0, 0, static_cast<u1>(slot >> 8), static_cast<u1>(slot)});
      longs.push_back(slot);
      ++slot;
      continue;
    }
    bytes.insert(bytes.end(), {3, 0, 0, static_cast<u1>(slot >> 8), static_cast<u1>(slot)});
  }
  ClassBytesStream s(bytes);
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  ASSERT_FALSE(s.error) << ctx.message;
  EXPECT_EQ(s.getPosition(), static_cast<int>(bytes.size()));
  ASSERT_EQ(pool.slotCount(), count);
  for (u2 slot = 1; slot < count; ++slot) {
    if (std::find(longs.begin(), longs.end(), slot) != longs.end()) {
      EXPECT_EQ(pool.get<ConstantLong>(slot).value, slot) << slot;
      EXPECT_EQ(pool[slot + 1].tag, 0) << "the gap after " << slot;
      ++slot;
      continue;
    }
    EXPECT_EQ(pool.get<ConstantInteger>(slot).value, slot) << slot;
  }
  ClassBytesStream out;
  out << pool;
  EXPECT_EQ(out.bytes, bytes);
}

TEST(ConstPool, ReadingEdges) {
  {
    ClassBytesStream s(Bytes{0, 1, 1});
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.getPosition(), 2);
    EXPECT_EQ(pool.slotCount(), 1u);
  }
  {  // slot 0 always counts: the JVM refuses a count of 0
    ClassBytesStream s(Bytes{0, 0, 1});
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    EXPECT_TRUE(s.error);
    EXPECT_EQ(ctx.message, "Illegal constant pool size 0.");
  }
  // An unknown tag ends the read in error.
  ClassBytesStream unknown(Bytes{0, 3, 1, 0, 1, 'a', 2, 0, 0});
  Context ctx;
  ConstPool pool(&ctx);
  unknown >> pool;
  EXPECT_TRUE(unknown.error);
  EXPECT_EQ(pool.slotCount(), 2u);
  // The entry read before the fault stays, though the pool keeps no bytes.
  EXPECT_EQ(pool[1].tag, ConstantUtf8::TAG);
  EXPECT_NE(pool[1].entry, nullptr);
  // A body cut short drops the entry.
  ClassBytesStream cut(Bytes{0, 3, 1, 0, 1, 'a', 7, 0});
  ConstPool other(&ctx);
  cut >> other;
  EXPECT_TRUE(cut.error);
  EXPECT_EQ(other.slotCount(), 2u);
}

// A read finds where every kind of entry lies, a Long or Double taking its
// gap; a pool cut anywhere, or holding a tag no kind has, stops the read at
// that entry in error, keeping the slots before it.
TEST(ConstPool, AReadFindsEachEntryAndStopsAtTheFirstItCannotRead) {
  struct Entry {
    Bytes bytes;
    u2 slot;
  };
  // Its length's high byte counts: 0x012C bytes of text.
  const std::string text300(300, 'x');
  Bytes longText{1, 0x01, 0x2C};
  longText.insert(longText.end(), text300.begin(), text300.end());
  const Entry entries[] = {
      {{1, 0, 2, 'a', 'b'}, 1},             // Utf8
      {{3, 0, 0, 1, 7}, 2},                 // Integer
      {{4, 0x3f, 0x80, 0, 0}, 3},           // Float
      {{5, 0, 0, 0, 1, 0, 0, 0, 9}, 4},     // Long, gap at 5
      {{6, 0x40, 0, 0, 0, 0, 0, 0, 0}, 6},  // Double, gap at 7
      {{7, 0, 1}, 8},                       // Class
      {{8, 0, 17}, 9},                      // String
      {{12, 0, 1, 0, 17}, 10},              // NameAndType
      {{9, 0, 8, 0, 10}, 11},               // Fieldref
      {{10, 0, 8, 0, 10}, 12},              // Methodref
      {{11, 0, 8, 0, 10}, 13},              // InterfaceMethodref
      {{15, 6, 0, 12}, 14},                 // MethodHandle
      {{16, 0, 17}, 15},                    // MethodType
      {{17, 0, 3, 0, 10}, 16},              // Dynamic
      {{1, 0, 3, '(', ')', 'V'}, 17},       // Utf8
      {{18, 0, 4, 0, 10}, 18},              // InvokeDynamic
      {{19, 0, 1}, 19},                     // Module
      {{20, 0, 17}, 20},                    // Package
      {longText, 21},                       // a Utf8 longer than 255 bytes
      {{1, 0, 0}, 22},                      // an empty Utf8
  };
  const u2 count = 23;
  Bytes whole{0, count};
  std::vector<size_t> offsets;
  for (const Entry& e : entries) {
    offsets.push_back(whole.size());
    whole.insert(whole.end(), e.bytes.begin(), e.bytes.end());
  }

  {
    ClassBytesStream s(whole);
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    ASSERT_FALSE(s.error) << ctx.message;
    EXPECT_EQ(s.getPosition(), static_cast<int>(whole.size()));
    ASSERT_EQ(pool.slotCount(), count);
    for (const Entry& e : entries) {
      EXPECT_EQ(pool[e.slot].tag, e.bytes[0]) << "slot " << e.slot;
    }
    EXPECT_EQ(pool[5].tag, 0);
    EXPECT_EQ(pool[7].tag, 0);
    EXPECT_EQ(pool.utf8View(1), "ab");
    EXPECT_EQ(pool.get<ConstantInteger>(2).value, 0x107u);
    EXPECT_EQ(pool.get<ConstantFloat>(3).value, 1.0f);
    EXPECT_EQ(pool.get<ConstantLong>(4).value, 0x100000009ull);
    EXPECT_EQ(pool.get<ConstantDouble>(6).value, 2.0);
    std::string_view text;
    ASSERT_TRUE(pool.textOf(9, ConstantString::TAG, text));
    EXPECT_EQ(text, "()V");
    std::string_view className, name, descriptor;
    ASSERT_TRUE(pool.memberRefOf(13, ConstantInterfaceMethodRef::TAG, className, name, descriptor));
    EXPECT_EQ(className, "ab");
    EXPECT_EQ(name, "ab");
    EXPECT_EQ(descriptor, "()V");
    EXPECT_EQ(pool.get<ConstantMethodHandle>(14).referenceIndex, 12);
    EXPECT_EQ(pool.get<ConstantInvokeDynamic>(18).bootstrapMethodIndex, 4);
    ASSERT_TRUE(pool.textOf(20, ConstantPackage::TAG, text));
    EXPECT_EQ(text, "()V");
    EXPECT_EQ(pool.utf8View(21), text300);
    EXPECT_TRUE(pool.holdsUtf8(22));
    EXPECT_EQ(pool.utf8View(22), "");
    EXPECT_FALSE(ctx.error) << ctx.message;
    ClassBytesStream out;
    out << pool;
    EXPECT_EQ(out.bytes, whole);
  }

  // Cut anywhere: the entries wholly before the cut stay.
  for (size_t cut = 2; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    size_t k = 0;
    while (k + 1 < offsets.size() && offsets[k + 1] <= cut) {
      ++k;
    }
    // Entry k starts at or before the cut and is not whole.
    ClassBytesStream s(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    EXPECT_TRUE(s.error);
    EXPECT_EQ(pool.slotCount(), entries[k].slot);
    EXPECT_EQ(s.getPosition(), static_cast<int>(std::min(offsets[k] + 1, cut)));
    EXPECT_FALSE(ctx.error) << "a cut is not an unknown tag: " << ctx.message;
    if (k > 0) {
      EXPECT_EQ(pool.utf8View(1), "") << "a pool read in part keeps no bytes";
      EXPECT_EQ(pool[1].tag, ConstantUtf8::TAG);
    }
  }

  // A tag no kind has, at each entry in turn.
  const u1 unknownTags[] = {0, 2, 13, 14, 21, 255};
  for (size_t k = 0; k < offsets.size(); ++k) {
    const u1 tag = unknownTags[k % (sizeof unknownTags)];
    SCOPED_TRACE("tag " + std::to_string(tag) + " at slot " + std::to_string(entries[k].slot));
    Bytes bytes = whole;
    bytes[offsets[k]] = tag;
    ClassBytesStream s(bytes);
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    EXPECT_TRUE(s.error);
    EXPECT_EQ(pool.slotCount(), entries[k].slot);
    EXPECT_EQ(s.getPosition(), static_cast<int>(offsets[k] + 1));
    EXPECT_EQ(ctx.message, "Unknown constant pool tag at entry " + std::to_string(entries[k].slot) +
                               ", offset " + std::to_string(offsets[k]) + ".");
  }

  // In the last two bytes, a tag no kind has is still told from a cut.
  struct Tail {
    Bytes bytes;
    bool unknown;
  };
  const Tail tails[] = {{{0, 2, 99}, true}, {{0, 2, 99, 0}, true}, {{0, 2, 7}, false}, {{0, 2, 7, 0}, false}};
  for (const Tail& t : tails) {
    ClassBytesStream s(t.bytes);
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    EXPECT_TRUE(s.error);
    EXPECT_EQ(pool.slotCount(), 1u);
    EXPECT_EQ(ctx.message, t.unknown ? "Unknown constant pool tag at entry 1, offset 2." : "");
  }

  // A Long in the last slot still takes its gap, beyond the count.
  for (u1 tag : {ConstantLong::TAG, ConstantDouble::TAG}) {
    ClassBytesStream s(Bytes{0, 3, 1, 0, 1, 'a', tag, 0, 0, 0, 0, 0, 0, 0, 1});
    Context ctx;
    ConstPool pool(&ctx);
    s >> pool;
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.getPosition(), 15);
    EXPECT_EQ(pool.slotCount(), 4u);
    EXPECT_EQ(pool[2].tag, tag);
    EXPECT_EQ(pool[3].tag, 0);
  }
}
