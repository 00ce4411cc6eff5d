#include "platform/symbols/ElfFile.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/symbols/BoundedFileReader.h"

namespace ZizoDude {
namespace {

bool isDefined(const Elf64_Sym& symbol) {
  return symbol.st_shndx != SHN_UNDEF;
}

// Reads the ELF header and every section header; false for anything but a
// well-formed 64-bit little-endian file.
bool readSectionHeaders(BoundedFileReader& reader, std::vector<Elf64_Shdr>& sections, Elf64_Ehdr& header) {
  if (!reader.readAt(0, &header, sizeof header)) return false;
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) return false;
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) return false;
  uint64_t count = header.e_shnum;
  if (count == 0) {
    // Extended numbering: the real count sits in the first section header.
    Elf64_Shdr first;
    if (!reader.readAt(header.e_shoff, &first, sizeof first)) return false;
    count = first.sh_size;
  }
  if (!reader.holds(header.e_shoff, count * sizeof(Elf64_Shdr))) return false;
  sections.resize(static_cast<size_t>(count));
  return reader.readAt(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr));
}

const Elf64_Shdr* findSection(const std::vector<Elf64_Shdr>& sections, uint32_t type) {
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type == type) return &section;
  }
  return nullptr;
}

}  // namespace

ElfFile::ElfFile(std::unique_ptr<SymbolTable> symbols) : symbols_(std::move(symbols)) {}

std::unique_ptr<ElfFile::SymbolTable> ElfFile::parse(const std::string& path) {
  return BoundedFileReader::withFile<std::unique_ptr<SymbolTable>>(
      path, [](FILE* file) { return ElfFile::parse(file); });
}

namespace {

// A symbol's name as the table spells it, without the version: .symtab
// spells versioned symbols "puts@GLIBC_2.2.5" (".dynsym" keeps the version
// apart); the name is what precedes the "@". Empty when the index lies
// outside the table or the text is not terminated inside it.
std::string_view symbolName(const std::vector<char>& strings, uint64_t index) {
  if (index >= strings.size()) return {};
  const char* start = strings.data() + index;
  const size_t room = strings.size() - static_cast<size_t>(index);
  const size_t length = strnlen(start, room);
  if (length == room) return {};
  std::string_view name(start, length);
  return name.substr(0, std::min(name.find('@'), name.size()));
}

// The file's symbol table (".symtab", else ".dynsym") and its string table;
// false when the file or its tables are not well formed.
bool findSymbolTables(BoundedFileReader& reader, Elf64_Shdr& symtab, Elf64_Shdr& strtab) {
  Elf64_Ehdr header;
  std::vector<Elf64_Shdr> sections;
  if (!readSectionHeaders(reader, sections, header)) return false;
  const Elf64_Shdr* symbols = findSection(sections, SHT_SYMTAB);
  if (symbols == nullptr) symbols = findSection(sections, SHT_DYNSYM);
  if (symbols == nullptr || symbols->sh_entsize != sizeof(Elf64_Sym)) return false;
  if (symbols->sh_link >= sections.size()) return false;
  if (sections[symbols->sh_link].sh_type != SHT_STRTAB) return false;
  symtab = *symbols;
  strtab = sections[symbols->sh_link];
  return true;
}

// Calls visit(name, symbol) for each named entry of the symbol table
// `symtab` with its strings `strtab`, in table order, until visit returns
// false. False when the tables cannot be read.
template <typename Visit>
bool visitSymbols(BoundedFileReader& reader, const Elf64_Shdr& symtab, const Elf64_Shdr& strtab,
                  Visit visit) {
  std::vector<char> strings;
  if (!reader.readBlock(strtab.sh_offset, strtab.sh_size, strings)) return false;
  std::vector<char> raw;
  if (!reader.readBlock(symtab.sh_offset, symtab.sh_size, raw)) return false;

  const size_t count = raw.size() / sizeof(Elf64_Sym);
  for (size_t i = 0; i < count; ++i) {
    Elf64_Sym symbol;
    memcpy(&symbol, raw.data() + i * sizeof symbol, sizeof symbol);
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if (type == STT_SECTION || type == STT_FILE) continue;
    const std::string_view name = symbolName(strings, symbol.st_name);
    if (name.empty()) continue;
    if (!visit(name, symbol)) break;
  }
  return true;
}

template <typename Visit>
bool visitSymbols(FILE* file, Visit visit) {
  BoundedFileReader reader(file);
  Elf64_Shdr symtab, strtab;
  return findSymbolTables(reader, symtab, strtab) && visitSymbols(reader, symtab, strtab, visit);
}

}  // namespace

std::unique_ptr<ElfFile::SymbolTable> ElfFile::parse(FILE* file) {
  std::unique_ptr<SymbolTable> table(new SymbolTable());
  const bool read = visitSymbols(file, [&table](std::string_view name, const Elf64_Sym& symbol) {
    auto inserted = table->emplace(std::string(name), symbol);
    // An import entered first gives way to a definition of the same name;
    // otherwise the first entry stays (local symbols may repeat a name).
    if (!inserted.second && !isDefined(inserted.first->second) && isDefined(symbol)) {
      inserted.first->second = symbol;
    }
    return true;
  });
  if (!read) return nullptr;
  return table;
}

bool ElfFile::definesSymbol(const std::string& path, const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const std::string_view wanted(name);
  return BoundedFileReader::withFile<bool>(path, [wanted](FILE* file) {
    BoundedFileReader reader(file);
    Elf64_Shdr symtab, strtab;
    if (!findSymbolTables(reader, symtab, strtab)) return false;
    // A symbol of that name has its text in the string table, ended by a
    // NUL or by the "@" of a version. Most look-ups find none (every JVM
    // start asks libjvm.so for an entry only Apple's JVM has): streaming
    // through the strings answers them without reading both tables whole
    // (4 MB for libjvm.so's, about 25 ms of Agent_OnLoad).
    if (!reader.containsText(strtab.sh_offset, strtab.sh_size, wanted, std::string_view("\0@", 2)))
      return false;
    bool defined = false;
    visitSymbols(reader, symtab, strtab, [&](std::string_view entry, const Elf64_Sym& symbol) {
      defined = entry == wanted && isDefined(symbol);
      return !defined;
    });
    return defined;
  });
}

bool ElfFile::readCodeSections(const std::string& path, std::vector<CodeSection>& out) {
  Elf64_Ehdr header;
  std::vector<Elf64_Shdr> sections;
  std::vector<char> names;
  bool ok = BoundedFileReader::withFile<bool>(path, [&](FILE* file) {
    BoundedFileReader reader(file);
    if (!readSectionHeaders(reader, sections, header) || header.e_shstrndx >= sections.size()) return false;
    const Elf64_Shdr& nameTable = sections[header.e_shstrndx];
    return reader.readBlock(nameTable.sh_offset, nameTable.sh_size, names);
  });
  if (!ok) return false;
  for (const Elf64_Shdr& section : sections) {
    bool code = (section.sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR);
    if (code && BoundedFileReader::stringAt(names, section.sh_name) == ".text") {
      out.push_back(CodeSection{section.sh_addr, section.sh_size});
    }
  }
  return true;
}

bool ElfFile::findSymbol(const std::string& name, Elf64_Sym* out) const {
  if (!symbols_) return false;
  auto it = symbols_->find(name);
  if (it == symbols_->end()) return false;
  *out = it->second;
  return true;
}

uint64_t ElfFile::getSymbol(const char* name, uint64_t slide) const {
  Elf64_Sym symbol;
  if (!findSymbol(name, &symbol) || !isDefined(symbol)) return 0;
  // Absolute symbols are not moved with the image.
  if (symbol.st_shndx == SHN_ABS) return symbol.st_value;
  return symbol.st_value + slide;
}

}  // namespace ZizoDude
