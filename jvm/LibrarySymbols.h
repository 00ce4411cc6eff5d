#pragma once

// The symbols of the JVM library as addresses in this process, read from the
// library's file on disk (the non-exported ones included). Opened on the
// stack while HotSpot's type tables are loaded, then dropped.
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
  explicit LibrarySymbols(Map symbols) : loaded_(true), symbols_(std::move(symbols)) {}

  // Finds the loaded library whose file is called "lib" + name + ".so" and
  // reads its symbols; false when it is not loaded, not a 64-bit ELF image,
  // or its file cannot be read.
  bool init(const std::string& name);
  bool loaded() const { return loaded_; }

  // The first loaded image whose path contains `fileName`: its path and load bias.
  static bool findLibraryHeader(const std::string& fileName, std::string& path, long& slide);
  // Fills the map from the ELF file at `path`, moved by `slide`.
  bool parseElfFile(const std::string& path, long slide);
  // Adds the section symbols of an already parsed file.
  void addSymbols(const ZizoDude::ElfFile& file, long slide);

  // Where the stored address of `name` lies, or null when the library does
  // not define it; the caller reads the symbol's variable through it.
  const uint64_t* getSymbol(const char* name) const;
  size_t size() const { return symbols_.size(); }

 private:
  bool loaded_ = false;
  Map symbols_;
};

}  // namespace VM
}  // namespace Zor
