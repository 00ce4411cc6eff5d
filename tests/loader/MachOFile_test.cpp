/*
 * Builds small Mach-O images in memory and checks how MachOFile reads their symbols and code
 * sections. thinImage lays out one x86-64 image, fatFile wraps such images in a big-endian
 * container, and parseBytes feeds either to the parser through a memory stream. A refused input
 * gives a null table; an accepted one is handed over to a MachOFile, which answers the lookups.
 * The last test skips the parser and walks an image by its base address, as if it were loaded.
 */
#include "platform/symbols/MachOFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "support/TempDir.h"

using namespace ZizoDude;
using namespace ZizoDude::MachO;

namespace {

// The type and value go unchanged into n_type and n_value, so a test can describe imported,
// absolute and debugging entries as well as ordinary ones.
struct Symbol {
  std::string name;
  uint8_t type;
  uint64_t value;
};

// Copies the value's bytes in host order, little-endian on x86-64 as the thin image needs.
// Big-endian fields have to pass through be() first.
template <typename T>
void append(std::vector<char>& out, const T& value) {
  const char* bytes = reinterpret_cast<const char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Taking the array by reference keeps its size, so sizeof gives 16 and not the size of a pointer.
// Mach-O names are padded with zeros, and a name of exactly 16 characters has no terminator.
void setName(char (&field)[16], const char* name) {
  memset(field, 0, sizeof field);
  strncpy(field, name, sizeof field);
}

section_64 makeSection(const char* segment, const char* name, uint64_t address, uint64_t size,
                       uint32_t flags) {
  section_64 section{};
  setName(section.segname, segment);
  setName(section.sectname, name);
  section.addr = address;
  section.size = size;
  section.flags = flags;
  return section;
}

// A thin 64-bit x86-64 Mach-O image: a __TEXT segment with the given
// sections, then LC_SYMTAB with the symbols; file offsets are relative to the
// image's start, as inside a fat file's slice.
std::vector<char> thinImage(const std::vector<Symbol>& symbols,
                            const std::vector<section_64>& sections = {}) {
  // These sizes fix all later offsets. Without sections the segment command takes 72 bytes and
  // LC_SYMTAB 24, so after the 32-byte header the symbols start at 32 + 96 = 128.
  uint32_t segmentSize = sizeof(segment_command_64) + sizeof(section_64) * sections.size();
  uint32_t commandsSize = segmentSize + sizeof(symtab_command);
  uint32_t symoff = sizeof(mach_header_64) + commandsSize;

  // The string table opens with a zero byte, so index 0 means an empty name and the first symbol
  // gets index 1. With kSymbols, "_found" is at 1 and "_undef" at 8.
  std::vector<char> strings(1, '\0');
  std::vector<nlist_64> entries;
  for (const Symbol& symbol : symbols) {
    nlist_64 entry{};
    entry.n_strx = static_cast<uint32_t>(strings.size());
    entry.n_type = symbol.type;
    entry.n_sect = 1;
    entry.n_value = symbol.value;
    entries.push_back(entry);
    strings.insert(strings.end(), symbol.name.begin(), symbol.name.end());
    strings.push_back('\0');
  }

  std::vector<char> out;
  // The 2 counts the load commands, the segment and LC_SYMTAB. It and commandsSize must agree with
  // what is appended below.
  mach_header_64 header{kMagic64, 0x01000007, 3, 6, 2, commandsSize, 0, 0};
  append(out, header);
  segment_command_64 segment{};
  segment.cmd = kLcSegment64;
  segment.cmdsize = segmentSize;
  setName(segment.segname, "__TEXT");
  segment.nsects = static_cast<uint32_t>(sections.size());
  append(out, segment);
  for (const section_64& section : sections) append(out, section);
  // The strings follow the entries directly: for the seven symbols of kSymbols that is 128 + 7 *
  // 16 = 240. The appends below must keep this order or the offsets would point at the wrong
  // bytes.
  symtab_command symtab{kLcSymtab,
                        sizeof(symtab_command),
                        symoff,
                        static_cast<uint32_t>(entries.size()),
                        static_cast<uint32_t>(symoff + entries.size() * sizeof(nlist_64)),
                        static_cast<uint32_t>(strings.size())};
  append(out, symtab);
  for (const nlist_64& entry : entries) append(out, entry);
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

uint32_t be(uint32_t value) {
  return __builtin_bswap32(value);
}

// A fat file holding `slices` (CPU type, bytes), each at a 4096-byte boundary.
std::vector<char> fatFile(const std::vector<std::pair<uint32_t, std::vector<char>>>& slices) {
  std::vector<char> out;
  append(out, be(0xCAFEBABE));
  append(out, be(static_cast<uint32_t>(slices.size())));
  // The fat header takes 8 bytes plus 20 per slice and has to fit below 4096, or the resize
  // further down would cut it off.
  uint32_t offset = 4096;
  std::vector<uint32_t> offsets;
  for (const auto& slice : slices) {
    // One record holds CPU type, subtype, offset, size and alignment. The alignment is a power of
    // two: 12 stands for 4096.
    uint32_t record[5] = {be(slice.first), be(3), be(offset), be(static_cast<uint32_t>(slice.second.size())),
                          be(12)};
    for (uint32_t word : record) append(out, word);
    offsets.push_back(offset);
    // Rounds the size up to whole 4096-byte blocks: a 100-byte slice at 4096 puts the next one at
    // 8192.
    offset += (static_cast<uint32_t>(slice.second.size()) + 4095) / 4096 * 4096;
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    out.resize(offsets[i], '\0');
    out.insert(out.end(), slices[i].second.begin(), slices[i].second.end());
  }
  return out;
}

// The stream and the bytes are gone when this returns, so the table must hold its own copies of
// names and entries for later lookups to work.
std::unique_ptr<MachOFile::SymbolTable> parseBytes(std::vector<char> bytes) {
  FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
  if (stream == nullptr) return nullptr;
  std::unique_ptr<MachOFile::SymbolTable> table = MachOFile::parse(stream);
  fclose(stream);
  return table;
}

const std::vector<Symbol> kSymbols = {
    {"_found", 0x0F, 0x1000},   // N_SECT | N_EXT
    {"_undef", 0x01, 0},        // N_UNDF | N_EXT: imported
    {"_absolute", 0x03, 0x42},  // N_ABS | N_EXT
    {"_dbg", 0x24, 0x10},       // N_FUN debugging entry first ...
    {"_dbg", 0x0F, 0x2000},     // ... then the real symbol
    {"_twice", 0x0F, 0x3000},  {"_twice", 0x0F, 0x4000},
};

}  // namespace

TEST(MachOFile, ReadsAThinFileFromDisk) {
  ostrel_test::TempDir dir;
  std::string path = dir.path() + "/libthin.dylib";
  std::vector<char> image = thinImage(kSymbols);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is parsed.
  std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));

  MachOFile file(MachOFile::parse(path));
  ASSERT_TRUE(file.hasSymbols());
  nlist_64 entry;
  ASSERT_TRUE(file.findSymbol("_found", &entry));
  EXPECT_EQ(entry.n_value, 0x1000u);
  EXPECT_FALSE(file.findSymbol("found", &entry));  // stored with the leading "_"
  EXPECT_EQ(MachOFile::parse(dir.path() + "/missing.dylib"), nullptr);
}

TEST(MachOFile, GetSymbolAppliesTheSlideToSectionSymbolsOnly) {
  MachOFile file(parseBytes(thinImage(kSymbols)));
  ASSERT_TRUE(file.hasSymbols());
  // getSymbol adds the leading underscore itself and then the slide: 0x1000 + 0x5000 = 0x6000.
  // Imported and absolute entries are in the table but give 0, the same answer as an unknown name
  // or a MachOFile without a table.
  EXPECT_EQ(file.getSymbol("found", 0x5000), 0x6000u);
  EXPECT_EQ(file.getSymbol("undef", 0x5000), 0u);
  EXPECT_EQ(file.getSymbol("absolute", 0x5000), 0u);
  EXPECT_EQ(file.getSymbol("missing", 0x5000), 0u);
  EXPECT_EQ(MachOFile().getSymbol("found", 0x5000), 0u);
}

TEST(MachOFile, ADebuggingEntryGivesWayAndTheFirstRealEntryStays) {
  MachOFile file(parseBytes(thinImage(kSymbols)));
  nlist_64 entry;
  ASSERT_TRUE(file.findSymbol("_dbg", &entry));
  EXPECT_EQ(entry.n_type, 0x0F);
  EXPECT_EQ(entry.n_value, 0x2000u);
  ASSERT_TRUE(file.findSymbol("_twice", &entry));
  EXPECT_EQ(entry.n_value, 0x3000u);
}

TEST(MachOFile, ReadsTheX86_64SliceOfAFatFileWhereverItIs) {
  std::vector<char> other(512, 'z');
  // The 512-byte slice in front pushes the x86-64 image to offset 8192. Its symbol offset of 128
  // counts from there, so a reader that forgot to add the slice's start would read padding or the
  // other slice.
  auto table = parseBytes(fatFile({{7 /* i386 */, other}, {0x01000007, thinImage(kSymbols)}}));
  ASSERT_NE(table, nullptr);
  MachOFile file(std::move(table));
  EXPECT_EQ(file.getSymbol("found", 0), 0x1000u);

  EXPECT_EQ(parseBytes(fatFile({{7, other}, {12 /* arm */, other}})), nullptr);
  EXPECT_EQ(parseBytes(fatFile({})), nullptr);
}

TEST(MachOFile, Find64ArchInFatReadsBigEndianRecords) {
  std::vector<char> fat =
      fatFile({{7, std::vector<char>(100, 'a')}, {0x01000007, std::vector<char>(100, 'b')}});
  FILE* stream = fmemopen(fat.data(), fat.size(), "rb");
  ASSERT_NE(stream, nullptr);
  // Skips the 4-byte magic, because find64ArchInFat expects the stream to stand at the slice
  // count.
  fseek(stream, 4, SEEK_SET);
  EXPECT_EQ(MachOFile::find64ArchInFat(stream), 8192u);
  fclose(stream);
}

TEST(MachOFile, RefusesOtherHeadersAndTruncatedFiles) {
  std::vector<char> image = thinImage(kSymbols);
  std::vector<char> header32 = image;
  uint32_t magic32 = 0xFEEDFACE;
  memcpy(header32.data(), &magic32, sizeof magic32);
  EXPECT_EQ(parseBytes(header32), nullptr);

  // The cuts fall in different parts: inside the magic, inside the 32-byte header, inside the
  // first load command and inside the string table. The last one drops a single byte, the final
  // name's terminator, and must still be refused.
  for (size_t keep :
       {size_t{0}, size_t{3}, size_t{20}, sizeof(mach_header_64) + 10, image.size() - 40, image.size() - 1}) {
    std::vector<char> cut(image.begin(), image.begin() + static_cast<long>(keep));
    EXPECT_EQ(parseBytes(cut), nullptr) << keep;
  }

  // A load command smaller than its own head would never advance.
  std::vector<char> looping = image;
  load_command* first = reinterpret_cast<load_command*>(looping.data() + sizeof(mach_header_64));
  first->cmdsize = 0;
  EXPECT_EQ(parseBytes(looping), nullptr);

  // No LC_SYMTAB: no table.
  std::vector<char> noSymtab = image;
  // With one command counted the walk ends after the segment, although the LC_SYMTAB bytes are
  // still in the image.
  reinterpret_cast<mach_header_64*>(noSymtab.data())->ncmds = 1;
  EXPECT_EQ(parseBytes(noSymtab), nullptr);
}

TEST(MachOFile, EnumCodeSectionsVisitsMatchingTextSectionsOnly) {
  constexpr uint32_t kCode = 0x80000400;  // pure and some instructions, regular type
  std::vector<section_64> sections = {
      makeSection("__TEXT", "__text", 0x100, 0x20, kCode),
      makeSection("__TEXT", "__text", 0x200, 0x20, kCode | 0x02),  // another section type
      makeSection("__TEXT", "__text", 0x300, 0x20, 0),             // no shared attribute
      makeSection("__TEXT", "__stubs", 0x400, 0x20, kCode),
      makeSection("__TEXT", "__text", 0x500, 0x30, kCode),
  };
  std::vector<char> image = thinImage({}, sections);
  // The image is enlarged so that the highest section, ending at 0x530, lies within it. The base
  // pointer is taken afterwards because resize may move the bytes.
  image.resize(0x1000);
  auto* base = reinterpret_cast<unsigned char*>(image.data());

  struct Recorder : SectionHandlerFunc {
    std::vector<std::pair<unsigned char*, int>> seen;
    size_t stopAfter = 100;
    // Returning true asks for the next section. With stopAfter at 1 the first call already returns
    // false, which must end the walk before the section at 0x500.
    bool operator()(unsigned char* address, int size) override {
      seen.emplace_back(address, size);
      return seen.size() < stopAfter;
    }
  } all, first;
  MachOFile::enumCodeSections(base, 0x80000400, 0, &all);
  ASSERT_EQ(all.seen.size(), 2u);
  EXPECT_EQ(all.seen[0].first, base + 0x100);
  EXPECT_EQ(all.seen[0].second, 0x20);
  EXPECT_EQ(all.seen[1].first, base + 0x500);

  first.stopAfter = 1;
  MachOFile::enumCodeSections(base, 0x80000400, 0, &first);
  EXPECT_EQ(first.seen.size(), 1u);

  std::vector<const segment_command_64*> segments;
  std::vector<const section_64*> records;
  // This collects without filtering, so all five sections appear, including those that the
  // enumeration passed over. The vectors hold pointers into the image, which must stay in place
  // while they are used.
  MachOFile::readSegmentsAndSections(reinterpret_cast<const mach_header_64*>(base), segments, records);
  EXPECT_EQ(segments.size(), 1u);
  EXPECT_EQ(records.size(), sections.size());
}
