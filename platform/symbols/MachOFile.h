#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/symbols/SectionHandlerFunc.h"

namespace ZizoDude {

// The Mach-O file layouts we read, spelled as in <mach-o/loader.h> and
// <mach-o/nlist.h> (not available on Linux). Little-endian x86-64 only.
namespace MachO {

constexpr uint32_t kFatMagicHostOrder = 0xBEBAFECA;       // bytes CA FE BA BE
constexpr uint32_t kCpuTypeX86_64HostOrder = 0x07000001;  // CPU_TYPE_X86_64 as big-endian bytes
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kLcSymtab = 2;
constexpr uint32_t kLcSegment64 = 25;
constexpr uint8_t kNType = 0x0E;  // N_TYPE
constexpr uint8_t kNSect = 0x0E;  // N_SECT: defined in a section
constexpr uint8_t kNStab = 0xE0;  // debugging entries have one of these bits

struct mach_header_64 {
  uint32_t magic;
  int32_t cputype;
  int32_t cpusubtype;
  uint32_t filetype;
  uint32_t ncmds;
  uint32_t sizeofcmds;
  uint32_t flags;
  uint32_t reserved;
};

struct load_command {
  uint32_t cmd;
  uint32_t cmdsize;
};

struct symtab_command {
  uint32_t cmd;
  uint32_t cmdsize;
  uint32_t symoff;
  uint32_t nsyms;
  uint32_t stroff;
  uint32_t strsize;
};

struct segment_command_64 {
  uint32_t cmd;
  uint32_t cmdsize;
  char segname[16];
  uint64_t vmaddr;
  uint64_t vmsize;
  uint64_t fileoff;
  uint64_t filesize;
  int32_t maxprot;
  int32_t initprot;
  uint32_t nsects;
  uint32_t flags;
};

struct section_64 {
  char sectname[16];
  char segname[16];
  uint64_t addr;
  uint64_t size;
  uint32_t offset;
  uint32_t align;
  uint32_t reloff;
  uint32_t nreloc;
  uint32_t flags;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t reserved3;
};

struct nlist_64 {
  uint32_t n_strx;
  uint8_t n_type;
  uint8_t n_sect;
  uint16_t n_desc;
  uint64_t n_value;
};

static_assert(sizeof(mach_header_64) == 32, "64-bit Mach-O header is 32 bytes");
static_assert(sizeof(symtab_command) == 24, "LC_SYMTAB record is 24 bytes");
static_assert(sizeof(segment_command_64) == 72, "LC_SEGMENT_64 record is 72 bytes");
static_assert(sizeof(section_64) == 80, "section_64 record is 80 bytes");
static_assert(sizeof(nlist_64) == 16, "nlist_64 is 16 bytes");

}  // namespace MachO

// The symbol table of a 64-bit Mach-O file, also inside a fat (universal) file.
class MachOFile {
 public:
  // Symbol name as stored (with its leading "_") -> entry.
  using SymbolTable = std::map<std::string, MachO::nlist_64>;

  explicit MachOFile(std::unique_ptr<SymbolTable> symbols = nullptr);

  // The symbol table of the file at `path`, or null when it cannot be read
  // (not a 64-bit Mach-O file, no x86-64 slice, no LC_SYMTAB, truncated).
  static std::unique_ptr<SymbolTable> parse(const std::string& path);
  // The same over an open stream (not closed here).
  static std::unique_ptr<SymbolTable> parse(FILE* file);
  // With the stream positioned after the fat magic: the file offset of the
  // x86-64 slice, or 0xFFFFFFFF when there is none.
  static uint32_t find64ArchInFat(FILE* file);

  bool findSymbol(const std::string& name, MachO::nlist_64* out) const;
  // Value plus `slide` of "_" + name when that symbol is defined in a section;
  // 0 otherwise, and 0 without a symbol table.
  uint64_t getSymbol(const char* name, uint64_t slide) const;
  bool hasSymbols() const { return symbols_ != nullptr; }

  // Every LC_SEGMENT_64 command of the image whose header is at `header`, and
  // every section record following each, in load-command order.
  static void readSegmentsAndSections(const MachO::mach_header_64* header,
                                      std::vector<const MachO::segment_command_64*>& segments,
                                      std::vector<const MachO::section_64*>& sections);
  // Calls `handler(base + address, size)` for each "__text" section of the
  // "__TEXT" segment of the image at `base` whose flags' low byte is `type`
  // and which shares a bit with `attributes`; a false answer ends the segment.
  static void enumCodeSections(unsigned char* base, long long attributes, long long type,
                               SectionHandlerFunc* handler);

 private:
  std::unique_ptr<SymbolTable> symbols_;
};

}  // namespace ZizoDude
