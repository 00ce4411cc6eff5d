#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/symbols/ElfFile.h"
#include "platform/symbols/SectionHandlerFunc.h"

namespace ZizoDude {

// One library loaded into this process, found among the loaded images by a
// part of its path, with the symbol table of its file when asked for.
class SharedLibraryImpl {
 public:
  SharedLibraryImpl() = default;
  virtual ~SharedLibraryImpl() = default;
  SharedLibraryImpl(const SharedLibraryImpl&) = delete;
  SharedLibraryImpl& operator=(const SharedLibraryImpl&) = delete;

  // The first loaded image (with a path and a non-zero load bias, in load
  // order) whose path contains `name` decides: true with its path, the address
  // of its ELF header and its load bias when it is a 64-bit ELF image; false
  // otherwise, and false when no image matches.
  static bool findLibraryHeader(const std::string& name, std::string& path, const void*& header, long& slide);
  // findLibraryHeader; on success `into` gets base = the load bias, length = 0
  // and the path.
  static bool findLoadedLibrary(const std::string& name, SharedLibraryImpl* into);
  // findLibraryHeader; on success `into` gets the load bias, the path and the
  // symbol table of the image's file. True when the table was read.
  static bool loadEntireLib(SharedLibraryImpl* into, const std::string& name);

  // The address of a symbol defined in the library; 0 without a symbol table.
  unsigned long long getSymbol(const char* name) const;
  // Link-time address and size of the function whose symbol name holds `className`,
  // any numDigits(length of methodName) characters and `methodName` (the
  // length prefix of a mangled C++ name): the size runs to the next symbol in
  // address order. False when there is no such symbol, when it is the last
  // one, or when several symbols match that are not neighbours.
  bool findMethod(const std::string& className, const std::string& methodName, unsigned long long* address,
                  unsigned int* size) const;
  static int numDigits(int n);
  // Calls `handler` with the address in memory and the size of each allocated
  // executable ".text" section of the library; a false answer ends the walk.
  // The two filters are the Mach-O section flags (see MachOFile) and do not
  // apply to ELF sections.
  void enumCodeSections(long long attributes, long long type, SectionHandlerFunc* handler) const;

  std::string path;
  uint64_t base = 0;
  long long length = -1;
  std::unique_ptr<ElfFile> symbols;
  uint64_t slide = 0;
};

}  // namespace ZizoDude
