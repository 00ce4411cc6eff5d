#include "jvm/LibrarySymbols.h"

#include "platform/symbols/ElfFile.h"
#include "platform/symbols/LibraryNames.h"
#include "platform/symbols/SharedLibraryImpl.h"

namespace Zor {
namespace VM {

bool LibrarySymbols::init(const std::string& name) {
  // The file name, not the bare name: on Linux the JDK lives under
  // /usr/lib/jvm, so every JDK library's path contains "jvm", and the
  // launcher's libjli.so is loaded before libjvm.so.
  std::string path;
  long slide = 0;
  loaded_ =
      findLibraryHeader(ZizoDude::LibraryNames::toLibName(name), path, slide) && parseElfFile(path, slide);
  return loaded_;
}

bool LibrarySymbols::findLibraryHeader(const std::string& fileName, std::string& path, long& slide) {
  const void* header = nullptr;
  return ZizoDude::SharedLibraryImpl::findLibraryHeader(fileName, path, header, slide);
}

bool LibrarySymbols::parseElfFile(const std::string& path, long slide) {
  std::unique_ptr<ZizoDude::ElfFile::SymbolTable> table = ZizoDude::ElfFile::parse(path);
  if (!table) return false;
  addSymbols(ZizoDude::ElfFile(std::move(table)), slide);
  return true;
}

void LibrarySymbols::addSymbols(const ZizoDude::ElfFile& file, long slide) {
  if (file.symbols() == nullptr) return;
  for (const auto& entry : *file.symbols()) {
    uint64_t address = file.getSymbol(entry.first.c_str(), static_cast<uint64_t>(slide));
    if (address != 0) symbols_[entry.first] = address;
  }
}

const uint64_t* LibrarySymbols::getSymbol(const char* name) const {
  if (name == nullptr) return nullptr;
  auto it = symbols_.find(name);
  return it == symbols_.end() ? nullptr : &it->second;
}

}  // namespace VM
}  // namespace Zor
