// Exception tables read out of method metadata laid out in test memory the
// way HotSpot lays out a ConstMethod: the tables from the block's end
// backwards, each with its 16-bit length after its entries. Reads that
// would leave the block give no table.

#include "jvm/Method.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// JDK 17's flag bits.
enum : int {
  kChecked = 2,
  kExceptions = 8,
  kGeneric = 16,
  kParameters = 32,
  kMethodAnnotations = 128,
  kParameterAnnotations = 256,
  kTypeAnnotations = 512,
  kDefaultAnnotations = 1024,
};
constexpr int kHeader = 48;

struct FakeConstMethod {
  alignas(8) unsigned char bytes[512] = {};
  int size = 0;  // bytes in use
  int tail = 0;  // write position, from the end backwards

  explicit FakeConstMethod(int used, int flags) : size(used), tail(used) {
    int32_t words = used / 8;
    std::memcpy(bytes + 8, &words, 4);
    uint16_t f = static_cast<uint16_t>(flags);
    std::memcpy(bytes + 16, &f, 2);
  }
  void skip(int n) { tail -= n; }
  void u2(uint16_t v) {
    tail -= 2;
    std::memcpy(bytes + tail, &v, 2);
  }
  // A table: entries of `width` bytes, then its length.
  void table(int count, int width) {
    u2(static_cast<uint16_t>(count));
    tail -= count * width;
    for (int i = 0; i < count * width; ++i) bytes[tail + i] = static_cast<unsigned char>(0xA0 + i);
  }
  void handlers(const std::vector<std::vector<uint16_t>>& entries) {
    u2(static_cast<uint16_t>(entries.size()));
    tail -= static_cast<int>(entries.size()) * 8;
    int at = tail;
    for (const auto& e : entries) {
      for (uint16_t v : e) {
        std::memcpy(bytes + at, &v, 2);
        at += 2;
      }
    }
  }
};

struct FakeMethod {
  alignas(8) unsigned char metadata[32] = {};
  void* slot = metadata;
  explicit FakeMethod(FakeConstMethod& cm) {
    void* p = cm.bytes;
    std::memcpy(metadata + 8, &p, sizeof p);
  }
  jmethodID id() { return reinterpret_cast<jmethodID>(&slot); }
};

class ExceptionTableRead : public ::testing::Test {
 protected:
  void SetUp() override {
    using M = Zor::Method;
    M::constMethodPtrFieldOffset = 8;
    M::exceptionTableFieldOffset = -1;
    M::constMethodSizeFieldOffset = 8;
    M::constMethodFlagsFieldOffset = 16;
    M::constMethodFlagsFieldSize = 2;
    M::constMethodHeaderSize = kHeader;
    M::enumHAS_EXCEPTION_TABLE = kExceptions;
    M::enumHAS_CHECKED_EXCEPTIONS = kChecked;
    M::enumHAS_METHOD_PARAMS = kParameters;
    M::enumHAS_METHOD_ANNOTATIONS = kMethodAnnotations;
    M::enumHAS_PARAM_ANNOTATIONS = kParameterAnnotations;
    M::enumHAS_DEFAULT_ANNOTATIONS = kDefaultAnnotations;
    M::enumHAS_TYPE_ANNOTATIONS = kTypeAnnotations;
    M::enumHAS_GENERIC_SIGNATURE = kGeneric;
  }
  void TearDown() override {
    // The offsets belong to the JVM the process may start later.
    Zor::Method::constMethodPtrFieldOffset = -1;
    Zor::Method::constMethodSizeFieldOffset = -1;
    Zor::Method::constMethodFlagsFieldOffset = -1;
  }

  static std::vector<std::vector<int>> read(FakeConstMethod& cm) {
    FakeMethod m(cm);
    int count = -1;
    long long* entries = Zor::Method::readExceptionTable(m.id(), &count);
    std::vector<std::vector<int>> out;
    if (entries == nullptr) return out;
    for (int i = 0; i < count; ++i) {
      uint64_t e = static_cast<uint64_t>(entries[i]);
      out.push_back({int(e & 0xFFFF), int(e >> 16 & 0xFFFF), int(e >> 32 & 0xFFFF), int(e >> 48)});
    }
    delete[] entries;
    return out;
  }
};

}  // namespace

TEST_F(ExceptionTableRead, TheTableIsFoundBehindEveryKindOfTrailingData) {
  struct Case {
    int flags;
    const char* label;
  };
  const std::vector<std::vector<uint16_t>> handlers = {{0, 4, 7, 0}, {1, 9, 12, 33}};
  for (Case c : {Case{kExceptions, "alone"}, Case{kExceptions | kChecked, "checked"},
                 Case{kExceptions | kParameters | kGeneric, "parameters and signature"},
                 Case{kExceptions | kChecked | kParameters | kGeneric | kMethodAnnotations |
                          kParameterAnnotations | kTypeAnnotations | kDefaultAnnotations,
                      "everything"}}) {
    FakeConstMethod cm(256, c.flags);
    int annotations = 0;
    for (int bit : {kMethodAnnotations, kParameterAnnotations, kTypeAnnotations, kDefaultAnnotations})
      annotations += (c.flags & bit) != 0;
    cm.skip(8 * annotations);
    if (c.flags & kGeneric) cm.u2(77);
    if (c.flags & kParameters) cm.table(3, 4);
    if (c.flags & kChecked) cm.table(2, 2);
    cm.handlers(handlers);
    EXPECT_EQ(read(cm), (std::vector<std::vector<int>>{{0, 4, 7, 0}, {1, 9, 12, 33}})) << c.label;
  }
}

TEST_F(ExceptionTableRead, NoTableWithoutTheFlagOrOutsideTheBlock) {
  FakeConstMethod noFlag(256, kChecked);
  noFlag.handlers({{0, 1, 2, 0}});
  EXPECT_TRUE(read(noFlag).empty());

  // A length that reaches back into the header.
  FakeConstMethod tooLong(96, kExceptions);
  tooLong.u2(20);
  EXPECT_TRUE(read(tooLong).empty());

  // A parameters length that steps past the block's start.
  FakeConstMethod badParameters(96, kExceptions | kParameters);
  badParameters.u2(60000);
  EXPECT_TRUE(read(badParameters).empty());

  // A size no larger than the header.
  FakeConstMethod tiny(kHeader, kExceptions);
  EXPECT_TRUE(read(tiny).empty());

  // An empty table is no table.
  FakeConstMethod empty(256, kExceptions);
  empty.handlers({});
  EXPECT_TRUE(read(empty).empty());
}

TEST_F(ExceptionTableRead, AnUnloadedMethodOrNullIdGivesNoTable) {
  int count = 0;
  void* freed = reinterpret_cast<void*>(55);
  EXPECT_EQ(Zor::Method::readExceptionTable(reinterpret_cast<jmethodID>(&freed), &count), nullptr);
  EXPECT_EQ(Zor::Method::readExceptionTable(nullptr, &count), nullptr);
  // A method whose ConstMethod pointer is null.
  FakeConstMethod cm(256, kExceptions);
  FakeMethod m(cm);
  std::memset(m.metadata + 8, 0, 8);
  EXPECT_EQ(Zor::Method::readExceptionTable(m.id(), &count), nullptr);
}
