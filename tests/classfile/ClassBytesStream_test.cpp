#include "classfile/ClassBytesStream.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

using RUD::ClassBytesStream;
using Bytes = std::vector<unsigned char>;

TEST(ClassBytesStream, FailedFixedReadLeavesTargetAndPositionAndStaysFailed) {
  ClassBytesStream s(Bytes{1, 2, 3});
  unsigned int v = 7;
  s >> v;
  EXPECT_TRUE(s.error);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(s.getPosition(), 0);
  unsigned char b = 9;
  s >> b;
  EXPECT_EQ(b, 9);
  EXPECT_EQ(s.getPosition(), 0);
}

TEST(ClassBytesStream, ReadsBigEndianAndAdvances) {
  ClassBytesStream s(Bytes{0x12, 0x34, 0xCA, 0xFE, 0xBA, 0xBE, 0x7F});
  unsigned short a = 0;
  unsigned int b = 0;
  unsigned char c = 0;
  s >> a >> b >> c;
  EXPECT_FALSE(s.error);
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0xCAFEBABEu);
  EXPECT_EQ(c, 0x7F);
  EXPECT_EQ(RUD::Endianess::readBigEndian<uint64_t>(Bytes{1, 2, 3, 4, 5, 6, 7, 8}.data()),
            0x0102030405060708ull);
}

TEST(ClassBytesStream, StringLongerThanTheRestFailsAfterTheLength) {
  Bytes data{0, 10};
  data.resize(11, 'x');
  ClassBytesStream s(data);
  std::string text = "kept";
  s >> text;
  EXPECT_TRUE(s.error);
  EXPECT_EQ(s.getPosition(), 2);
  EXPECT_EQ(text, "kept");
}

TEST(ClassBytesStream, FixedWritesOverwriteAfterSeekingBack) {
  ClassBytesStream s;
  s << static_cast<unsigned short>(0x1234);
  EXPECT_EQ(s.bytes, (Bytes{0x12, 0x34}));
  EXPECT_EQ(s.getPosition(), 2);
  s << RUD::abs_seek(0) << static_cast<unsigned char>(0xAB);
  EXPECT_EQ(s.bytes, (Bytes{0xAB, 0x34}));
  EXPECT_EQ(s.getPosition(), 1);
  EXPECT_EQ(s.size(), 2u);
}

TEST(ClassBytesStream, ByteRunsAlwaysGoToTheEnd) {
  ClassBytesStream s;
  s << static_cast<unsigned int>(0);
  s << RUD::abs_seek(0) << std::string("ab");
  // The length overwrites in place; the text is appended at the end.
  EXPECT_EQ(s.bytes, (Bytes{0, 2, 0, 0, 'a', 'b'}));
  EXPECT_EQ(s.getPosition(), 4);
}

TEST(ClassBytesStream, SeekBounds) {
  struct Case {
    int target;
    bool error;
  } cases[] = {{0, false}, {3, false}, {4, true}, {-1, true}};
  for (const Case& c : cases) {
    ClassBytesStream s(Bytes{1, 2, 3});
    s.seekTo(c.target);
    EXPECT_EQ(s.error, c.error) << c.target;
    if (!c.error) {
      EXPECT_EQ(s.getPosition(), c.target);
    }
  }
  ClassBytesStream s(Bytes{1, 2, 3});
  s >> RUD::seek(2) >> RUD::seek(-1);
  EXPECT_EQ(s.getPosition(), 1);
}

TEST(ClassBytesStream, VersionsTravelWithTheStream) {
  ClassBytesStream fresh;
  EXPECT_EQ(fresh.version, 63);
  RUD::Version v;
  EXPECT_EQ(v.minor, 0);
  EXPECT_EQ(v.major, 61);

  ClassBytesStream s;
  s << RUD::Version(52);
  EXPECT_EQ(s.bytes, (Bytes{0, 0, 0, 0x34}));
  EXPECT_EQ(s.version, 52);

  ClassBytesStream r(Bytes{0, 3, 0, 0x31});
  RUD::Version read;
  r >> read;
  EXPECT_EQ(read.minor, 3);
  EXPECT_EQ(read.major, 49);
  EXPECT_EQ(r.version, 49);

  ClassBytesStream failed(Bytes{});
  unsigned char b;
  failed >> b;
  ASSERT_TRUE(failed.error);
  failed << static_cast<RUD::ClassVersions::Value>(49);
  EXPECT_EQ(failed.version, 49);
}

TEST(ClassBytesStream, BuffersAndNestedStreams) {
  ClassBytesStream s;
  RUD::Buffer empty;
  s << empty;
  EXPECT_EQ(s.bytes, (Bytes{0, 0, 0, 0}));

  ClassBytesStream inner(Bytes{9, 8, 7});
  inner >> RUD::seek(1);
  ClassBytesStream outer;
  outer << inner;
  EXPECT_EQ(outer.bytes, (Bytes{0, 0, 0, 2, 8, 7}));
  EXPECT_EQ(inner.getPosition(), 1);

  outer >> RUD::abs_seek(0);
  ClassBytesStream copy;
  outer >> copy;
  EXPECT_FALSE(outer.error);
  EXPECT_EQ(copy.bytes, (Bytes{8, 7}));
  EXPECT_EQ(copy.getPosition(), 2);

  outer >> RUD::abs_seek(0);
  RUD::Buffer buffer;
  outer >> buffer;
  ASSERT_EQ(buffer.length, 2u);
  EXPECT_EQ(buffer.data[1], 7);
  ClassBytesStream fromBuffer(buffer);
  EXPECT_EQ(fromBuffer.bytes, (Bytes{8, 7}));
}

TEST(ClassBytesStream, CopiesAndOwnership) {
  ClassBytesStream src(Bytes{1, 2, 3, 4});
  src >> RUD::seek(1);
  ClassBytesStream dst;
  dst.copyFrom(src, 2);
  EXPECT_EQ(dst.bytes, (Bytes{2, 3}));
  EXPECT_EQ(src.getPosition(), 3);
  // More than the source holds is refused.
  dst.copyFrom(src, 2);
  EXPECT_TRUE(dst.error);
  EXPECT_EQ(dst.bytes, (Bytes{2, 3}));
}

// Who owns the bytes handed to a constructor. Only arrays allocated with
// new[] may be handed over, explicitly with adoptArray or through a mutable
// pointer; everything else goes in as const and stays the caller's. A stream
// that released memory it does not own crashes here (the stack array) or is
// reported by AddressSanitizer (the vector); one that did not release an
// adopted array is reported as a leak.
static_assert(
    !std::is_constructible<ClassBytesStream, RUD::AdoptArray, const unsigned char*, unsigned long>::value,
    "memory seen as const can never be adopted");

TEST(ClassBytesStream, OwnershipOfRawBytes) {
  unsigned char* adopted = new unsigned char[3]{5, 6, 7};
  ClassBytesStream explicitTake(RUD::adoptArray, adopted, 3);
  EXPECT_EQ(explicitTake.bytes, (Bytes{5, 6, 7}));
  // The mutable-pointer overload keeps its behaviour: it adopts too.
  unsigned char* handedOver = new unsigned char[2]{5, 6};
  ClassBytesStream implicitTake(handedOver, 2);
  EXPECT_EQ(implicitTake.bytes, (Bytes{5, 6}));

  unsigned char onStack[] = {1, 2, 3};
  {
    ClassBytesStream copy(static_cast<const unsigned char*>(onStack), 3);
    copy << RUD::abs_seek(0) << static_cast<unsigned char>(9);
    EXPECT_EQ(copy.bytes, (Bytes{9, 2, 3}));
  }
  EXPECT_EQ(Bytes(onStack, onStack + 3), (Bytes{1, 2, 3}));

  Bytes callers{4, 5, 6};
  {
    ClassBytesStream viaConst(std::as_const(callers).data(), callers.size());
    ClassBytesStream viaVector(callers);
    viaVector << RUD::abs_seek(0) << static_cast<unsigned char>(0);
    EXPECT_EQ(viaConst.bytes, callers);
  }
  callers.push_back(7);  // still the caller's own, live storage
  EXPECT_EQ(callers, (Bytes{4, 5, 6, 7}));
}

TEST(ClassBytesStream, FieldsKeepTheirValueOnAFailedRead) {
  ClassBytesStream s(Bytes{0});
  RUD::UField<uint16_t> f(77);
  s >> f;
  EXPECT_TRUE(s.error);
  EXPECT_EQ(static_cast<uint16_t>(f), 77);

  ClassBytesStream ok(Bytes{0x01, 0x02});
  ok >> f;
  EXPECT_EQ(f.value, 0x0102);
  RUD::ContantUField<uint32_t, 0xCAFEBABE> magic;
  magic = 5;
  EXPECT_EQ(static_cast<uint32_t>(magic), 0xCAFEBABEu);
}

TEST(ClassBytesStream, LongStringsKeepPrefixAndContentInStep) {
  ClassBytesStream s;
  s << std::string(65536 + 3, 'z');
  EXPECT_EQ(s.size(), 2u + 3u);
  EXPECT_EQ(s.bytes[1], 3);
}

// A stream reading over the caller's bytes reads them where they lie and
// takes a copy only when it is written to: the caller's bytes never change,
// and what the stream holds afterwards is the old bytes with the write.
TEST(ClassBytesStream, ReadingOverTheCallersBytes) {
  const Bytes callers{0, 3, 'a', 'b', 'c', 0xCA, 0xFE};
  {
    ClassBytesStream s(RUD::readOver, callers.data(), callers.size());
    EXPECT_EQ(s.data(), callers.data());
    EXPECT_EQ(s.size(), callers.size());
    EXPECT_TRUE(s.bytes.empty());
    std::string text;
    uint16_t tail = 0;
    s >> text >> tail;
    EXPECT_FALSE(s.error);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(tail, 0xCAFE);
    EXPECT_EQ(s.remaining(), 0u);
    // What was read over lasts as long as what is read from it.
    EXPECT_EQ(s.originAt(2, 3), callers.data() + 2);
    EXPECT_EQ(s.originAt(2, 6), nullptr);
    unsigned char more = 0;
    s >> more;
    EXPECT_TRUE(s.error);
  }
  struct Case {
    const char* what;
    void (*change)(ClassBytesStream&);
    Bytes expected;
  };
  const Case cases[] = {
      {"a fixed write at the start",
       [](ClassBytesStream& s) { s << static_cast<uint16_t>(0x0102); },
       {1, 2, 'a', 'b', 'c', 0xCA, 0xFE}},
      {"a fixed write at the end",
       [](ClassBytesStream& s) { s << RUD::abs_seek(7) << static_cast<unsigned char>(9); },
       {0, 3, 'a', 'b', 'c', 0xCA, 0xFE, 9}},
      {"a fixed write inside",
       [](ClassBytesStream& s) { s << RUD::abs_seek(5) << static_cast<uint32_t>(0x01020304); },
       {0, 3, 'a', 'b', 'c', 1, 2, 3, 4}},
      {"a run",
       [](ClassBytesStream& s) {
         const unsigned char run[] = {7, 8};
         s.copyBuffer(run, 2);
       },
       {0, 3, 'a', 'b', 'c', 0xCA, 0xFE, 7, 8}},
      {"a string",
       [](ClassBytesStream& s) { s << std::string("d"); },
       {0, 1, 'a', 'b', 'c', 0xCA, 0xFE, 'd'}},
  };
  for (const Case& c : cases) {
    ClassBytesStream s(RUD::readOver, callers.data(), callers.size());
    c.change(s);
    EXPECT_FALSE(s.error) << c.what;
    EXPECT_NE(s.data(), callers.data()) << c.what;
    EXPECT_EQ(Bytes(s.data(), s.data() + s.size()), c.expected) << c.what;
    EXPECT_EQ(s.bytes, c.expected) << c.what;
  }
  EXPECT_EQ(callers, (Bytes{0, 3, 'a', 'b', 'c', 0xCA, 0xFE}));

  // A nested stream read from it holds a copy of its run; reset lets the
  // caller's bytes go.
  const Bytes framed{0, 0, 0, 2, 5, 6};
  ClassBytesStream s(RUD::readOver, framed.data(), framed.size());
  ClassBytesStream inner;
  s >> inner;
  EXPECT_EQ(inner.bytes, (Bytes{5, 6}));
  s.reset();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.originAt(0, 0), nullptr);
}
