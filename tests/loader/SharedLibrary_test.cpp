/*
 * Checks symbol lookup in libraries that are already loaded, using a probe library opened with
 * dlopen. Addresses from dlsym serve as the reference for what SharedLibrary finds. loadEntireLib
 * reads the symbol table and getSymbol then gives memory addresses, while findLoadedLibrary yields
 * an object without a table, whose findMethod gives link addresses that need the base added.
 */
#include "platform/symbols/SharedLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/symbols/LibraryNames.h"

using ZizoDude::LibraryNames;
using ZizoDude::SectionHandlerFunc;
using ZizoDude::SharedLibrary;
using ZizoDude::SharedLibraryImpl;

namespace {

class SharedLibraryTest : public ::testing::Test {
 protected:
  // The probe is opened once for the suite and stays open, so its addresses hold across tests. A
  // failed open leaves null, which each test checks first.
  static void SetUpTestSuite() { handle_ = dlopen(LOADER_TEST_PROBE, RTLD_NOW); }

  uintptr_t address(const char* name) { return reinterpret_cast<uintptr_t>(dlsym(handle_, name)); }

  static void* handle_;
};

void* SharedLibraryTest::handle_ = nullptr;

struct RecordingHandler : SectionHandlerFunc {
  std::vector<std::pair<unsigned char*, int>> seen;
  bool answer = true;
  bool operator()(unsigned char* address, int size) override {
    seen.emplace_back(address, size);
    return answer;
  }
};

}  // namespace

// A file directly under the root keeps "/" as its folder, while a bare file name has none and
// gives an empty string.
TEST(LibraryNames, FileNamesAndFolders) {
  EXPECT_EQ(LibraryNames::toLibName("jvm"), "libjvm.so");
  std::vector<std::string> names;
  LibraryNames::toLibNamePossibilities("Quenta", names);
  EXPECT_EQ(names, std::vector<std::string>{"libQuenta.so"});
  EXPECT_EQ(LibraryNames::parentDirectory("/opt/agent/libQuenta.so"), "/opt/agent");
  EXPECT_EQ(LibraryNames::parentDirectory("/libQuenta.so"), "/");
  EXPECT_EQ(LibraryNames::parentDirectory("libQuenta.so"), "");
  EXPECT_EQ(LibraryNames::parentDirectory(""), "");
}

TEST_F(SharedLibraryTest, LoadsTheSymbolsOfALoadedLibraryAndAppliesItsLoadBias) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  SharedLibrary library;
  ASSERT_TRUE(SharedLibraryImpl::loadEntireLib(&library, "libsymbols_probe.so"));
  EXPECT_EQ(library.path, LOADER_TEST_PROBE);
  EXPECT_NE(library.slide, 0u);
  EXPECT_EQ(library.getSymbol("probe_exported"), address("probe_exported"));
  // A hidden symbol is found too, although dlsym cannot see it.
  EXPECT_EQ(dlsym(handle_, "probe_hidden"), nullptr);
  EXPECT_NE(library.getSymbol("probe_hidden"), 0u);
  // puts is expected to give 0: the lookup covers what the probe defines, not what it might
  // import.
  EXPECT_EQ(library.getSymbol("puts"), 0u);
}

TEST_F(SharedLibraryTest, FindsLoadedLibrariesByFileName) {
  ASSERT_NE(handle_, nullptr);
  SharedLibrary* found = nullptr;
  ASSERT_TRUE(SharedLibrary::findLoadedLibrary("symbols_probe", &found));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, LOADER_TEST_PROBE);
  EXPECT_EQ(found->length, 0);
  EXPECT_NE(found->base, 0u);
  EXPECT_EQ(found->getSymbol("probe_exported"), 0u);  // no symbol table was read
  // The object found belongs to the caller, who has to delete it.
  delete found;

  EXPECT_EQ(SharedLibrary::findLoadedLibraryPath("symbols_probe"), LOADER_TEST_PROBE);
  EXPECT_EQ(SharedLibrary::findLoadedLibraryPath("surely_not_loaded"), "");
  // Starts from a non-null value that is never dereferenced, so the check below proves that a
  // failed search overwrites the pointer with null.
  SharedLibrary* missing = reinterpret_cast<SharedLibrary*>(1);
  EXPECT_FALSE(SharedLibrary::findLoadedLibrary("surely_not_loaded", &missing));
  EXPECT_EQ(missing, nullptr);
  SharedLibrary none;
  EXPECT_FALSE(SharedLibraryImpl::loadEntireLib(&none, "libsurely_not_loaded.so"));
  EXPECT_EQ(none.getSymbol("probe_exported"), 0u);
}

TEST(SharedLibraryImpl, NumDigits) {
  struct {
    int n, digits;
  } cases[] = {{0, 1}, {9, 1}, {10, 2}, {12, 2}, {99, 2}, {100, 3}, {999, 3}};
  for (const auto& c : cases) EXPECT_EQ(SharedLibraryImpl::numDigits(c.n), c.digits) << c.n;
}

TEST_F(SharedLibraryTest, FindMethodGivesLinkAddressAndSizeUpToTheNextSymbol) {
  ASSERT_NE(handle_, nullptr);
  SharedLibrary* library = nullptr;
  ASSERT_TRUE(SharedLibrary::findLoadedLibrary("symbols_probe", &library));
  std::unique_ptr<SharedLibrary> owned(library);
  uintptr_t bias = library->base;
  // In these mangled names each part follows its length: 10 for ProbeKlass, 7 for compute and 12
  // for computeTwice. The number of digits in a length therefore affects the pattern to match.
  uintptr_t compute = address("_ZN10ProbeKlass7computeEi");
  uintptr_t computeTwice = address("_ZN10ProbeKlass12computeTwiceEi");
  ASSERT_NE(compute, 0u);
  ASSERT_NE(computeTwice, 0u);

  unsigned long long found = 0;
  unsigned int size = 0;
  ASSERT_TRUE(library->findMethod("ProbeKlass", "compute", &found, &size));
  EXPECT_EQ(found + bias, compute);
  // The size is the distance to the next symbol, so this relies on computeTwice directly following
  // compute in the probe.
  EXPECT_EQ(size, computeTwice - compute);

  // A 12-character name: the length prefix "12" takes two wildcards.
  ASSERT_TRUE(library->findMethod("ProbeKlass", "computeTwice", &found, &size));
  EXPECT_EQ(found + bias, computeTwice);

  // Two neighbours match: the first wins, sized up to the second.
  ASSERT_TRUE(library->findMethod("", "probe_between", &found, &size));
  EXPECT_EQ(found + bias, address("probe_between_one"));
  EXPECT_EQ(size, address("probe_between_two") - address("probe_between_one"));

  // Two matches apart from each other: ambiguous.
  EXPECT_FALSE(library->findMethod("", "probe_dup", &found, &size));
  EXPECT_FALSE(library->findMethod("ProbeKlass", "nothing", &found, &size));
  EXPECT_FALSE(library->findMethod("", "no_such_function_here", &found, &size));
}

TEST_F(SharedLibraryTest, CodeSectionsCoverTheLibrarysFunctionsInMemory) {
  ASSERT_NE(handle_, nullptr);
  SharedLibrary* library = nullptr;
  ASSERT_TRUE(SharedLibrary::findLoadedLibrary("symbols_probe", &library));
  std::unique_ptr<SharedLibrary> owned(library);
  RecordingHandler handler;
  library->enumCodeSections(0x80000400, 0, &handler);
  ASSERT_FALSE(handler.seen.empty());
  auto* function = reinterpret_cast<unsigned char*>(address("probe_exported"));
  bool inside = false;
  // The range is half-open: the start belongs to a section and start + size does not. One section
  // containing the function is enough.
  for (const auto& [start, size] : handler.seen) inside |= function >= start && function < start + size;
  EXPECT_TRUE(inside);

  SharedLibrary unknown;
  RecordingHandler nothing;
  // An object that was never tied to a library has no sections to report, so the handler must not
  // be called.
  unknown.enumCodeSections(0x80000400, 0, &nothing);
  EXPECT_TRUE(nothing.seen.empty());
}
