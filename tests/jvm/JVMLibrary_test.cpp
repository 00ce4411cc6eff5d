// The JVM library's image in a process without a JVM library: every call
// answers "not found" (the image of a loaded libjvm.so is checked by the
// HotSpot tables suite, which loads one).

#include <gtest/gtest.h>

#include "jvm/hotspot/JVMLibrary.h"

namespace {

class CountingSections : public ZizoDude::SectionHandlerFunc {
 public:
  bool operator()(unsigned char*, int) override {
    ++calls;
    return true;
  }
  int calls = 0;
};

TEST(JVMLibrary, WithoutAJvmLibraryNothingIsFound) {
  JVMLibrary* library = JVMLibrary::init();
  ASSERT_EQ(library, JVMLibrary::init());
  EXPECT_EQ(1, JVMLibrary::lookups());
  EXPECT_FALSE(library->found());
  unsigned long long offset = 7;
  unsigned int size = 7;
  EXPECT_FALSE(library->findMethodSymbol("gHotSpotVMStructs", &offset, &size));
  EXPECT_FALSE(library->findMethodSymbol("Universe", "heap", &offset, &size));
  EXPECT_EQ(7u, offset);
  EXPECT_EQ(nullptr, library->startAddress());
  EXPECT_EQ(0u, library->size());
  CountingSections sections;
  library->iterateOverEntireLib(0x80000400, 0, &sections);
  EXPECT_EQ(0, sections.calls);
}

TEST(JVMLibrary, NumDigits) {
  const std::pair<int, int> cases[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {12345, 3}, {-5, 1}};
  for (const auto& c : cases) EXPECT_EQ(c.second, JVMLibrary::numDigits(c.first)) << c.first;
}

}  // namespace
