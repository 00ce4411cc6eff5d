// The class-name reader runs on bytes an application hands to the JVM: it
// must answer from well-formed bytes and refuse every truncation safely.

#include "jvm/JavaClassCodeReader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A class file cut to what the reader needs: a constant pool with a Long
// (two slots), a Utf8 name and a Class entry, then access flags and this_class.
std::vector<unsigned char> classBytes() {
  return {
      0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34,      // magic, minor, major
      0x00, 0x05,                                          // constant pool count: entries 1..4
      0x05, 0,    0,    0,    0,    0,    0,    0,    42,  // #1-#2 Long 42
      0x01, 0x00, 0x03, 'a',  '/',  'B',                   // #3 Utf8 "a/B"
      0x07, 0x00, 0x03,                                    // #4 Class #3
      0x00, 0x21,                                          // access flags
      0x00, 0x04,                                          // this_class #4
  };
}

}  // namespace

TEST(JavaClassCodeReader, ReadsTheThisClassName) {
  auto bytes = classBytes();
  std::string name;
  ASSERT_TRUE(
      ZizoDude::JavaClassCodeReader(bytes.data(), static_cast<int>(bytes.size())).extractClassName(name));
  EXPECT_EQ(name, "a/B");
}

TEST(JavaClassCodeReader, RefusesEveryTruncationAndBrokenReference) {
  auto bytes = classBytes();
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + n);
    std::string name;
    EXPECT_FALSE(ZizoDude::JavaClassCodeReader(cut.data(), static_cast<int>(n)).extractClassName(name)) << n;
  }
  std::string name;
  EXPECT_FALSE(ZizoDude::JavaClassCodeReader(nullptr, 10).extractClassName(name));
  EXPECT_FALSE(ZizoDude::JavaClassCodeReader(bytes.data(), -1).extractClassName(name));
  auto wrongTarget = bytes;
  wrongTarget.back() = 0x03;  // this_class names the Utf8 entry, not a Class
  EXPECT_FALSE(ZizoDude::JavaClassCodeReader(wrongTarget.data(), static_cast<int>(wrongTarget.size()))
                   .extractClassName(name));
  auto badTag = bytes;
  badTag[19] = 0x02;  // no constant-pool tag 2
  EXPECT_FALSE(
      ZizoDude::JavaClassCodeReader(badTag.data(), static_cast<int>(badTag.size())).extractClassName(name));
}
