/*
 * Finds a library among the ELF images loaded in the process, then reads its symbols and sections
 * from the file on disk. findLoadedLibrary fills base, which enumCodeSections adds to section
 * addresses, while loadEntireLib fills slide and symbols, which getSymbol uses. findMethod takes
 * the symbol table already loaded, or parses the file at path for that one call.
 */
#include "platform/symbols/SharedLibraryImpl.h"

#include <link.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ZizoDude {
namespace {

// Carries the name into the dl_iterate_phdr callback and the result back out. The name is borrowed
// and must outlive the walk.
struct ImageSearch {
  const std::string* name;
  bool found = false;
  bool is64 = false;
  std::string path;
  const void* header = nullptr;
  long slide = 0;
};

int visitImage(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ImageSearch*>(data);
  // Returning 0 lets the walk go on. The main program is passed over here, since glibc reports it
  // with an empty name.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0' || info->dlpi_addr == 0) return 0;
  if (strstr(info->dlpi_name, search->name->c_str()) == nullptr) return 0;
  search->found = true;
  search->path = info->dlpi_name;
  search->slide = static_cast<long>(info->dlpi_addr);
  // The ELF header is mapped with the segment that starts at file offset 0.
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
      // dlpi_addr is only the load bias; p_vaddr has to be added to reach the mapped bytes.
      const auto* header = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
      search->header = header;
      search->is64 = memcmp(header, ELFMAG, SELFMAG) == 0 && header[EI_CLASS] == ELFCLASS64;
      break;
    }
  }
  return 1;  // the first match decides
}

// Borrows its name from a key of the symbol table, so the table must outlive it.
struct AddressedSymbol {
  uint64_t address;
  const std::string* name;
};

bool matchesMethodPattern(const std::string& symbol, const std::string& className,
                          const std::string& methodName, size_t wildcards) {
  if (className.empty()) return symbol.find(methodName) != std::string::npos;
  size_t span = className.size() + wildcards + methodName.size();
  // With "Foo", "bar" and one wildcard, "_ZN3Foo3barEv" matches: "Foo" is at 4, the wildcard
  // covers the "3" at 7, and "bar" is compared at 8.
  for (size_t at = symbol.find(className); at != std::string::npos; at = symbol.find(className, at + 1)) {
    // Later occurrences lie further right, so once the span does not fit, none of them can.
    if (at + span > symbol.size()) return false;
    if (symbol.compare(at + className.size() + wildcards, methodName.size(), methodName) == 0) return true;
  }
  return false;
}

}  // namespace

bool SharedLibraryImpl::findLibraryHeader(const std::string& name, std::string& path, const void*& header,
                                          long& slide) {
  ImageSearch search;
  search.name = &name;
  dl_iterate_phdr(visitImage, &search);
  // A failed search leaves the caller's outputs untouched.
  if (!search.found || !search.is64) return false;
  path = search.path;
  header = search.header;
  slide = search.slide;
  return true;
}

bool SharedLibraryImpl::findLoadedLibrary(const std::string& name, SharedLibraryImpl* into) {
  std::string path;
  const void* header = nullptr;
  long slide = 0;
  if (!findLibraryHeader(name, path, header, slide)) return false;
  into->base = static_cast<uint64_t>(slide);
  into->length = 0;
  into->path = path;
  return true;
}

bool SharedLibraryImpl::loadEntireLib(SharedLibraryImpl* into, const std::string& name) {
  std::string path;
  const void* header = nullptr;
  long slide = 0;
  if (!findLibraryHeader(name, path, header, slide)) return false;
  into->slide = static_cast<uint64_t>(slide);
  into->path = path;
  std::unique_ptr<ElfFile::SymbolTable> table = ElfFile::parse(path);
  // By now slide and path are already set, even though the call fails; only symbols keeps its old
  // value.
  if (!table) return false;
  into->symbols.reset(new ElfFile(std::move(table)));
  return true;
}

unsigned long long SharedLibraryImpl::getSymbol(const char* name) const {
  if (!symbols) return 0;
  return symbols->getSymbol(name, slide);
}

int SharedLibraryImpl::numDigits(int n) {
  if (n < 10) return 1;
  if (n < 100) return 2;
  return 3;
}

bool SharedLibraryImpl::findMethod(const std::string& className, const std::string& methodName,
                                   unsigned long long* address, unsigned int* size) const {
  // The symbol table of the file replaces listing it with an external tool:
  // no shell ever sees the library's path.
  std::unique_ptr<ElfFile::SymbolTable> owned;
  // A table parsed for this call stays in owned until the return, because table and the names in
  // ordered point into it.
  const ElfFile::SymbolTable* table = symbols ? symbols->symbols() : nullptr;
  if (table == nullptr) {
    if (path.empty()) return false;
    owned = ElfFile::parse(path);
    table = owned.get();
  }
  if (table == nullptr) return false;

  std::vector<AddressedSymbol> ordered;
  ordered.reserve(table->size());
  for (const auto& entry : *table) {
    // Undefined symbols are imports from other libraries and would spoil the address order that
    // sizes are taken from.
    if (entry.second.st_shndx == SHN_UNDEF) continue;
    ordered.push_back(AddressedSymbol{entry.second.st_value, &entry.first});
  }
  // Stable, so symbols sharing an address stay in the map's name order and the result is
  // repeatable.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AddressedSymbol& a, const AddressedSymbol& b) { return a.address < b.address; });

  // A 12-character method name gives 2 wildcards, the width of its "12" prefix.
  size_t wildcards = static_cast<size_t>(numDigits(static_cast<int>(methodName.size())));
  size_t first = ordered.size();
  size_t last = 0;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (!matchesMethodPattern(*ordered[i].name, className, methodName, wildcards)) continue;
    if (first == ordered.size()) {
      first = i;
    } else if (i > last + 2) {
      return false;  // two separate matches: the method is ambiguous
    }
    // The gap is measured from the previous match: matches at 5, 7 and 9 pass, while 5 and 8 are
    // ambiguous.
    last = i;
  }
  // Covers both no match, where first is still ordered.size(), and a match on the last symbol,
  // which has no successor to measure against.
  if (first + 1 >= ordered.size()) return false;
  // The address as the file states it, like a symbol listing would give it.
  *address = ordered[first].address;
  *size = static_cast<unsigned int>(ordered[first + 1].address - ordered[first].address);
  return true;
}

void SharedLibraryImpl::enumCodeSections(long long, long long, SectionHandlerFunc* handler) const {
  std::vector<ElfFile::CodeSection> sections;
  if (path.empty() || !ElfFile::readCodeSections(path, sections)) return;
  for (const ElfFile::CodeSection& section : sections) {
    // The file gives link-time addresses; base moves them to where the image is mapped.
    auto* address = reinterpret_cast<unsigned char*>(base + section.address);
    if (!(*handler)(address, static_cast<int>(section.size))) return;
  }
}

}  // namespace ZizoDude
