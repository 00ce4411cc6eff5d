#pragma once

// The symbols of the JVM library as addresses in this process. Opened on the
// stack while HotSpot's type tables are loaded, then dropped.
//
// Exported symbols are asked of the dynamic loader; the library's file on
// disk (whose full symbol table also holds the non-exported ones) is read
// only when a name is not exported. Reading libjvm.so's full table takes
// most of a second, and every name the tables' reader needs is exported by
// the JDKs seen.
//
// This is not ZizoDude::SharedLibrary: that class keeps whole symbol records
// and parses on demand; this one keeps only symbols defined in a section,
// each already moved by the image's load bias.

#include <cstdint>
#include <map>
#include <string>

namespace ZizoDude {
class ElfFile;
}

namespace Zor {
namespace VM {

class LibrarySymbols {
 public:
  using Map = std::map<std::string, uint64_t>;

  LibrarySymbols() = default;
  // A reader over symbols that are already known (name -> process address).
  explicit LibrarySymbols(Map symbols) : loaded_(true), fileRead_(true), symbols_(std::move(symbols)) {}
  ~LibrarySymbols();
  LibrarySymbols(const LibrarySymbols&) = delete;
  LibrarySymbols& operator=(const LibrarySymbols&) = delete;

  // Finds the loaded library whose file is called "lib" + name + ".so";
  // false when it is not loaded, not a 64-bit ELF image, or neither the
  // loader nor its file can answer for it.
  bool init(const std::string& name);
  bool loaded() const { return loaded_; }

  // The first loaded image whose path contains `fileName`: its path and load bias.
  static bool findLibraryHeader(const std::string& fileName, std::string& path, long& slide);
  // Adds every section symbol of the ELF file at `path`, moved by `slide`.
  bool parseElfFile(const std::string& path, long slide) const;

  // Where the stored address of `name` lies, or null when the library does
  // not define it; the caller reads the symbol's variable through it.
  const uint64_t* getSymbol(const char* name) const;

 private:
  void addSymbols(const ZizoDude::ElfFile& file, long slide) const;
  bool askLoader(const char* name, uint64_t& address) const;

  bool loaded_ = false;
  std::string path_;
  long slide_ = 0;
  void* handle_ = nullptr;
  // Filled as names are asked for; only the thread that opened the reader uses it.
  mutable bool fileRead_ = false;
  mutable Map symbols_;
};

}  // namespace VM
}  // namespace Zor
