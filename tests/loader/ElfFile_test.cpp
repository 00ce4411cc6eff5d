/*
 * Checks the reading of symbol tables and code sections from 64-bit ELF files, using a real JDK
 * library, a small probe library, its stripped form and damaged copies written to a temporary
 * directory. ElfFile::parse returns a table or null, and an ElfFile takes over that table to
 * answer lookups. ElfFile::definesSymbol answers for one name straight from a path and has to
 * agree with the parsed table. The text search of BoundedFileReader is tested on its own with
 * reads of different sizes.
 */
#include "platform/symbols/ElfFile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/symbols/BoundedFileReader.h"
#include "support/TempDir.h"

using ZizoDude::ElfFile;

namespace {

// The JDK's place is fixed when the tests are built, so the tests using this path need that JDK to
// be present at run time.
const std::string kJdk17Jvm = std::string(OSTREL_JDK17_HOME) + "/lib/server/libjvm.so";

// A file that cannot be opened gives an empty vector and no error, so callers check the size
// before indexing.
std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string writeFile(const ostrel_test::TempDir& dir, const std::string& name,
                      const std::vector<char>& bytes) {
  std::string path = dir.path() + "/" + name;
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before the path is returned and parsed.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace

TEST(ElfFile, ReadsTheSymbolTableOfTheRealJvmLibrary) {
  std::unique_ptr<ElfFile::SymbolTable> table = ElfFile::parse(kJdk17Jvm);
  ASSERT_NE(table, nullptr);
  ElfFile file(std::move(table));
  Elf64_Sym entry;
  ASSERT_TRUE(file.findSymbol("gHotSpotVMStructs", &entry));
  EXPECT_NE(entry.st_shndx, SHN_UNDEF);
  EXPECT_EQ(ELF64_ST_TYPE(entry.st_info), STT_OBJECT);
  // The second argument is the load base: the answer is that base plus the symbol's value in the
  // file.
  EXPECT_EQ(file.getSymbol("gHotSpotVMStructs", 0x10000), entry.st_value + 0x10000);
  // .symtab holds far more than the exported names (the JVM exports a few hundred).
  EXPECT_GT(file.symbols()->size(), 20000u);
  // An absent name answers plain 0 and not the base, so 0 can be used as "not found".
  EXPECT_EQ(file.getSymbol("JVM_IsZingVM", 0x10000), 0u);
  EXPECT_EQ(file.getSymbol("JVM_GetPortLibrary", 0x10000), 0u);
}

TEST(ElfFile, ReadsSymtabOfALibraryBuiltHere) {
  ElfFile file(ElfFile::parse(LOADER_TEST_PROBE));
  ASSERT_NE(file.symbols(), nullptr);
  Elf64_Sym exported, hidden, imported;
  ASSERT_TRUE(file.findSymbol("probe_exported", &exported));
  ASSERT_TRUE(file.findSymbol("probe_hidden", &hidden));  // not in .dynsym
  EXPECT_EQ(ELF64_ST_TYPE(hidden.st_info), STT_FUNC);
  // The two lookups differ for imports: findSymbol reports the entry even though it is undefined,
  // while getSymbol treats it as absent.
  ASSERT_TRUE(file.findSymbol("puts", &imported));
  EXPECT_EQ(imported.st_shndx, SHN_UNDEF);
  EXPECT_EQ(file.getSymbol("puts", 0x1000), 0u);  // an import is not defined here
  EXPECT_EQ(file.getSymbol("probe_exported", 0x1000), exported.st_value + 0x1000);
  EXPECT_EQ(file.getSymbol("no_such_symbol", 0x1000), 0u);
}

TEST(ElfFile, FallsBackToDynsymWithoutSymtab) {
  // Without .symtab only the dynamic symbols are left, so the exported name is still found and the
  // hidden one is not.
  ElfFile file(ElfFile::parse(LOADER_TEST_PROBE_STRIPPED));
  ASSERT_NE(file.symbols(), nullptr);
  Elf64_Sym entry;
  EXPECT_TRUE(file.findSymbol("probe_exported", &entry));
  EXPECT_FALSE(file.findSymbol("probe_hidden", &entry));
}

TEST(ElfFile, EmptyWithoutTable) {
  // An ElfFile without a table is a valid object in which every name is absent.
  ElfFile file;
  Elf64_Sym entry;
  EXPECT_FALSE(file.findSymbol("probe_exported", &entry));
  EXPECT_EQ(file.getSymbol("probe_exported", 1), 0u);
}

TEST(ElfFile, RefusesFilesThatAreNotWholeElf64Files) {
  ostrel_test::TempDir dir;
  std::vector<char> probe = fileBytes(LOADER_TEST_PROBE);
  // Makes sure the probe was really read, since the lines below index into it and cut pieces from
  // it.
  ASSERT_GT(probe.size(), 4096u);

  std::vector<char> elf32 = probe;
  // Only this one identification byte differs from a good file, so a refusal can only come from
  // the class check. The next copy does the same for byte order.
  elf32[EI_CLASS] = ELFCLASS32;
  std::vector<char> bigEndian = probe;
  bigEndian[EI_DATA] = ELFDATA2MSB;
  std::vector<char> notElf(probe.size(), 'x');
  // Section headers sit at the end of the file: cutting it loses them.
  std::vector<char> truncated(probe.begin(), probe.begin() + static_cast<long>(probe.size() - 64));
  // A whole header whose section offsets now point past the end of the file. The 10-byte copy is
  // shorter still and does not even hold the 16 identification bytes.
  std::vector<char> headerOnly(probe.begin(), probe.begin() + sizeof(Elf64_Ehdr));
  std::vector<char> tiny(probe.begin(), probe.begin() + 10);

  struct Case {
    const char* name;
    const std::vector<char>& bytes;
  } cases[] = {{"elf32", elf32},         {"msb", bigEndian},     {"notelf", notElf},
               {"truncated", truncated}, {"header", headerOnly}, {"tiny", tiny}};
  for (const Case& c : cases) {
    EXPECT_EQ(ElfFile::parse(writeFile(dir, c.name, c.bytes)), nullptr) << c.name;
  }
  EXPECT_EQ(ElfFile::parse(dir.path() + "/missing"), nullptr);
}

TEST(ElfFile, RefusesASymbolTableThatPointsPastTheEnd) {
  ostrel_test::TempDir dir;
  std::vector<char> probe = fileBytes(LOADER_TEST_PROBE);
  Elf64_Ehdr header;
  // Headers are copied out and back with memcpy because a char buffer promises no alignment for
  // these structures.
  memcpy(&header, probe.data(), sizeof header);
  bool patched = false;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    // Section header i starts i * 64 bytes after e_shoff, as an Elf64_Shdr takes 64 bytes.
    size_t at = header.e_shoff + i * sizeof section;
    memcpy(&section, probe.data() + at, sizeof section);
    if (section.sh_type == SHT_SYMTAB) {
      // Claims a table of 2^40 bytes, one tebibyte, while everything else stays intact. The size
      // has to be compared with the file before it is relied on.
      section.sh_size = 1ull << 40;
      memcpy(probe.data() + at, &section, sizeof section);
      patched = true;
    }
  }
  // If no .symtab header was changed, the file would still be good and the refusal below would
  // test nothing.
  ASSERT_TRUE(patched);
  EXPECT_EQ(ElfFile::parse(writeFile(dir, "huge", probe)), nullptr);
}

// The one-name look-up answers as the whole table does.
TEST(ElfFile, DefinesSymbolAnswersAsTheWholeTable) {
  ostrel_test::TempDir dir;
  const std::string notElf = writeFile(dir, "notelf", std::vector<char>(4096, 'x'));
  struct Case {
    // Rows given as a literal or a sum bind this reference to a temporary string. Brace
    // initialisation of the array keeps those strings alive as long as the array itself.
    const std::string& path;
    const char* name;
    bool defined;
  } cases[] = {
      {kJdk17Jvm, "gHotSpotVMStructs", true},
      {kJdk17Jvm, "JNI_CreateJavaVM", true},
      {kJdk17Jvm, "JNI_CreateJavaVM_Impl", false},
      {kJdk17Jvm, "JVM_IsZingVM", false},
      {LOADER_TEST_PROBE, "probe_exported", true},
      {LOADER_TEST_PROBE, "probe_hidden", true},   // .symtab only
      {LOADER_TEST_PROBE, "puts", false},          // an import: versioned "puts@GLIBC_2.2.5", undefined
      {LOADER_TEST_PROBE, "probe_export", false},  // a prefix of a name is not the name
      {LOADER_TEST_PROBE, "", false},
      {LOADER_TEST_PROBE_STRIPPED, "probe_exported", true},
      {LOADER_TEST_PROBE_STRIPPED, "probe_hidden", false},  // .dynsym holds no hidden names
      {notElf, "probe_exported", false},
      {dir.path() + "/missing", "probe_exported", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    EXPECT_EQ(ElfFile::definesSymbol(c.path, c.name), c.defined);
    std::unique_ptr<ElfFile::SymbolTable> table = ElfFile::parse(c.path);
    // No table is the expected result for the file that is not ELF and for the missing one; for
    // them only definesSymbol is compared.
    if (table) {
      // With a base of 0x1000, a defined symbol cannot answer 0 even if its value in the file is
      // 0.
      EXPECT_EQ(ElfFile(std::move(table)).getSymbol(c.name, 0x1000) != 0, c.defined);
    }
  }
  EXPECT_FALSE(ElfFile::definesSymbol(LOADER_TEST_PROBE, nullptr));
}

// The look-up's first pass: a text and one of its end bytes found in a file
// range through a small buffer, wherever the reads cut the file.
TEST(BoundedFileReader, ContainsTextFindsAMatchAcrossEveryCutOfTheReads) {
  ostrel_test::TempDir dir;
  // Offset 0..3 lies outside the searched range.
  const std::string text = std::string("name") + '\0' + "xx_entry@V1" + '\0' + "entryz" + '\0' + "tail";
  const std::string path = writeFile(dir, "strings", std::vector<char>(text.begin(), text.end()));
  FILE* file = fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ZizoDude::BoundedFileReader reader(file);
  // The range runs from offset 4 to the end of the 28-byte file, 24 bytes. It begins at the zero
  // byte after "name", which leaves that word outside.
  const uint64_t from = 4, length = text.size() - 4;
  struct Case {
    const char* what;
    std::string needle;
    bool found;
  } cases[] = {
      {"versioned, tail of a longer name", "entry", true},
      {"whole versioned name", "xx_entry", true},
      {"ends the range without an end byte", "tail", false},
      {"a prefix of a name", "entr", false},
      {"longer than any name", "entryzz", false},
      {"before the range", "name", false},
      {"absent", "other", false},
  };
  for (const Case& c : cases) {
    // Sizes 1 and 3 are shorter than the needles, so a match is always split. Cuts every 8 bytes
    // from offset 4 fall between offsets 11 and 12, inside the "entry" at 8 to 12, and 65536 takes
    // the range in one read.
    for (size_t chunk : {1, 3, 7, 8, 16, 65536}) {
      // The length is passed along with the end bytes because a plain C string would stop at the
      // leading zero byte.
      EXPECT_EQ(reader.containsText(from, length, c.needle, std::string_view("\0@", 2), chunk), c.found)
          << c.what << ", reads of " << chunk;
    }
  }
  EXPECT_TRUE(reader.containsText(from, length, "entryz", std::string_view("\0", 1)));
  EXPECT_TRUE(reader.containsText(from, length, "entry", "z", 1));  // the end bytes asked for
  // One byte too many makes the whole search fail, although a match lies well inside the file.
  EXPECT_FALSE(reader.containsText(from, length + 1, "entry", std::string_view("\0@", 2)));  // past the end
  EXPECT_FALSE(reader.containsText(from, length, "", std::string_view("\0", 1)));
  // The test opened the file and closes it itself, so the reader must not be used from here on.
  fclose(file);
}

TEST(ElfFile, CodeSectionsOfTheProbeHoldItsFunctions) {
  std::vector<ElfFile::CodeSection> sections;
  ASSERT_TRUE(ElfFile::readCodeSections(LOADER_TEST_PROBE, sections));
  ElfFile file(ElfFile::parse(LOADER_TEST_PROBE));
  Elf64_Sym entry;
  ASSERT_TRUE(file.findSymbol("probe_exported", &entry));
  bool inside = false;
  for (const auto& section : sections) {
    // Symbol values and section addresses are both addresses as written in the file, so they
    // compare without a load base. The end is exclusive: an address equal to start plus size
    // belongs to no part of that section.
    inside |= entry.st_value >= section.address && entry.st_value < section.address + section.size;
  }
  EXPECT_TRUE(inside);
}
