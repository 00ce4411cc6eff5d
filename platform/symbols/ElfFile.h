#pragma once

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZizoDude {

// The symbol table of a 64-bit little-endian ELF file, read from disk:
// ".symtab" when the file keeps it (both JDK 17's and JDK 25's libjvm.so do,
// and it holds the non-exported symbols), else ".dynsym".
class ElfFile {
 public:
  // Symbol name -> entry. Names have no leading "_" on ELF.
  using SymbolTable = std::map<std::string, Elf64_Sym>;

  struct CodeSection {
    uint64_t address;  // link-time address; add the load bias
    uint64_t size;
  };

  explicit ElfFile(std::unique_ptr<SymbolTable> symbols = nullptr);

  // The symbol table of the file at `path`, or null when it cannot be read.
  static std::unique_ptr<SymbolTable> parse(const std::string& path);
  static std::unique_ptr<SymbolTable> parse(FILE* file);
  // Whether the symbol table of the file at `path` defines `name` (an entry
  // of that name outside SHN_UNDEF): what parse(path) would answer for it,
  // without building the table (libjvm.so's .symtab holds some 58,000 names).
  // False when the file cannot be read.
  static bool definesSymbol(const std::string& path, const char* name);
  // The allocated, executable ".text" sections of the file; false when unreadable.
  static bool readCodeSections(const std::string& path, std::vector<CodeSection>& out);

  bool findSymbol(const std::string& name, Elf64_Sym* out) const;
  // The address of `name` in an image loaded with `slide` as its load bias,
  // when the symbol is defined in a section; 0 otherwise, and 0 without a table.
  uint64_t getSymbol(const char* name, uint64_t slide) const;
  const SymbolTable* symbols() const { return symbols_.get(); }

 private:
  std::unique_ptr<SymbolTable> symbols_;
};

}  // namespace ZizoDude
