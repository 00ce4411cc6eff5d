/*
 * Reads symbols from a 64-bit Mach-O file and walks the code sections of an image in memory. For a
 * file, parse picks the x86-64 slice if the file is a fat one, walks the load commands and lets
 * readSymtab fill a name map, which findSymbol and getSymbol query once it is handed to an object.
 * File reads during the walk are bounded by BoundedFileReader. The in-memory walk has no such
 * bound and follows the counts and sizes in the image's own headers.
 */
#include "platform/symbols/MachOFile.h"

#include <cstring>

#include "platform/symbols/BoundedFileReader.h"

namespace ZizoDude {
namespace {

// Fat headers are stored big-endian, so a count of 2 arrives on a little-endian host as 0x02000000
// and is swapped back to 2.
uint32_t bigEndian32(uint32_t raw) {
  return __builtin_bswap32(raw);
}

// A name of exactly 16 characters fills the field without a terminating NUL, so the comparison
// must stop at the field's size.
bool sameName(const char (&field)[16], const char* name) {
  return strncmp(field, name, sizeof(field)) == 0;
}

// Adds the entries of one LC_SYMTAB command; false when the file does not hold them.
bool readSymtab(BoundedFileReader& reader, uint64_t sliceOffset, const MachO::symtab_command& command,
                MachOFile::SymbolTable& table) {
  std::vector<char> strings;
  if (!reader.readBlock(sliceOffset + command.stroff, command.strsize, strings)) return false;
  uint64_t entriesOffset = sliceOffset + command.symoff;
  // Widened before multiplying: 0x10000000 entries of 16 bytes would wrap to 0 in 32 bits and pass
  // the check. Testing the whole array here also rejects an inflated count before the loop starts.
  if (!reader.holds(entriesOffset, uint64_t{command.nsyms} * sizeof(MachO::nlist_64))) return false;
  for (uint32_t i = 0; i < command.nsyms; ++i) {
    MachO::nlist_64 entry;
    if (!reader.readAt(entriesOffset + uint64_t{i} * sizeof entry, &entry, sizeof entry)) return false;
    std::string name = BoundedFileReader::stringAt(strings, entry.n_strx);
    auto inserted = table.emplace(name, entry);
    // A debugging entry entered first gives way to the real symbol of that name.
    if (!inserted.second && inserted.first->second.n_type > 31) inserted.first->second = entry;
  }
  return true;
}

}  // namespace

MachOFile::MachOFile(std::unique_ptr<SymbolTable> symbols) : symbols_(std::move(symbols)) {}

std::unique_ptr<MachOFile::SymbolTable> MachOFile::parse(const std::string& path) {
  return BoundedFileReader::withFile<std::unique_ptr<SymbolTable>>(
      path, [](FILE* file) { return MachOFile::parse(file); });
}

// The stream must stand just past the magic, as the records are read in sequence from there.
// 0xFFFFFFFF means no matching slice or a short read; the latter also stops the loop when the
// count is larger than the file can back.
uint32_t MachOFile::find64ArchInFat(FILE* file) {
  uint32_t count = 0;
  if (fread(&count, sizeof count, 1, file) != 1) return 0xFFFFFFFF;
  count = bigEndian32(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t record[5];  // cputype, cpusubtype, offset, size, align; big-endian
    if (fread(record, sizeof record, 1, file) != 1) return 0xFFFFFFFF;
    // The CPU type is compared as read, without a swap, so the constant has to be in that same
    // byte order; only the offset is converted.
    if (record[0] == MachO::kCpuTypeX86_64HostOrder) return bigEndian32(record[2]);
  }
  return 0xFFFFFFFF;
}

std::unique_ptr<MachOFile::SymbolTable> MachOFile::parse(FILE* file) {
  BoundedFileReader reader(file);
  uint32_t magic = 0;
  if (!reader.readAt(0, &magic, sizeof magic)) return nullptr;
  uint64_t sliceOffset = 0;
  if (magic == MachO::kFatMagicHostOrder) {
    if (fseeko(file, sizeof magic, SEEK_SET) != 0) return nullptr;
    uint32_t offset = find64ArchInFat(file);
    if (offset == 0xFFFFFFFF) return nullptr;
    sliceOffset = offset;
    // The slice has its own magic, which replaces the fat one for the check below. File offsets
    // inside the slice count from its start, hence sliceOffset is added to them.
    if (!reader.readAt(sliceOffset, &magic, sizeof magic)) return nullptr;
  }
  if (magic != MachO::kMagic64) return nullptr;

  MachO::mach_header_64 header;
  if (!reader.readAt(sliceOffset, &header, sizeof header)) return nullptr;
  std::unique_ptr<SymbolTable> table;
  uint64_t position = sliceOffset + sizeof header;
  for (uint32_t i = 0; i < header.ncmds; ++i) {
    MachO::load_command head;
    if (!reader.readAt(position, &head, sizeof head)) return nullptr;
    // A command smaller than its own head would never advance the walk.
    if (head.cmdsize < sizeof head) return nullptr;
    if (head.cmd == MachO::kLcSymtab) {
      MachO::symtab_command command;
      if (!reader.readAt(position, &command, sizeof command)) return nullptr;
      // Created on the first symbol table command, so a file without one yields null rather than
      // an empty map. Further such commands add to the same map.
      if (!table) table.reset(new SymbolTable());
      if (!readSymtab(reader, sliceOffset, command, *table)) return nullptr;
    }
    position += head.cmdsize;
  }
  return table;
}

bool MachOFile::findSymbol(const std::string& name, MachO::nlist_64* out) const {
  if (!symbols_) return false;
  auto it = symbols_->find(name);
  if (it == symbols_->end()) return false;
  *out = it->second;
  return true;
}

uint64_t MachOFile::getSymbol(const char* name, uint64_t slide) const {
  MachO::nlist_64 entry;
  // C names carry a leading underscore in Mach-O tables, so "puts" is looked up as "_puts".
  if (!findSymbol(std::string("_") + name, &entry)) return 0;
  // Only symbols defined in a section have an address that moves with the image; undefined and
  // absolute ones give 0.
  if ((entry.n_type & MachO::kNType) != MachO::kNSect) return 0;
  return entry.n_value + slide;
}

// The collected pointers refer into the image itself and are valid only while it stays mapped.
// Sections are appended segment by segment, an order enumCodeSections relies on.
void MachOFile::readSegmentsAndSections(const MachO::mach_header_64* header,
                                        std::vector<const MachO::segment_command_64*>& segments,
                                        std::vector<const MachO::section_64*>& sections) {
  const unsigned char* command = reinterpret_cast<const unsigned char*>(header + 1);
  for (uint32_t i = 0; i < header->ncmds; ++i) {
    const auto* head = reinterpret_cast<const MachO::load_command*>(command);
    if (head->cmd == MachO::kLcSegment64) {
      const auto* segment = reinterpret_cast<const MachO::segment_command_64*>(command);
      segments.push_back(segment);
      const auto* section = reinterpret_cast<const MachO::section_64*>(segment + 1);
      for (uint32_t s = 0; s < segment->nsects; ++s) sections.push_back(section + s);
    }
    command += head->cmdsize;
  }
}

void MachOFile::enumCodeSections(unsigned char* base, long long attributes, long long type,
                                 SectionHandlerFunc* handler) {
  std::vector<const MachO::segment_command_64*> segments;
  std::vector<const MachO::section_64*> sections;
  readSegmentsAndSections(reinterpret_cast<const MachO::mach_header_64*>(base), segments, sections);
  size_t first = 0;
  for (const MachO::segment_command_64* segment : segments) {
    // Finds each segment's share of the flat section list: with 2 and then 3 sections, the ranges
    // are [0, 2) and [2, 5). first must move on for skipped segments too.
    size_t end = first + segment->nsects;
    if (sameName(segment->segname, "__TEXT")) {
      for (size_t s = first; s < end; ++s) {
        const MachO::section_64* section = sections[s];
        if (!sameName(section->sectname, "__text")) continue;
        // The low byte of the flags is the section type and must match exactly, while one shared
        // attribute bit is enough. Attributes of 0 therefore match nothing.
        if ((section->flags & 0xFF) != static_cast<uint32_t>(type)) continue;
        if ((section->flags & static_cast<uint32_t>(attributes)) == 0) continue;
        // A false from the handler ends the current segment only; a later segment of the same name
        // would still be visited.
        if (!(*handler)(base + section->addr, static_cast<int>(section->size))) break;
      }
    }
    first = end;
  }
}

}  // namespace ZizoDude
