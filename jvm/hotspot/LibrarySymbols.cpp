#include "jvm/hotspot/LibrarySymbols.h"

#include <dlfcn.h>

#include "platform/symbols/ElfFile.h"
#include "platform/symbols/ExportedSymbol.h"
#include "platform/symbols/LibraryNames.h"
#include "platform/symbols/SharedLibraryImpl.h"

namespace Zor {
namespace VM {

LibrarySymbols::~LibrarySymbols() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool LibrarySymbols::init(const std::string& name) {
  // The file name, not the bare name: on Linux the JDK lives under
  // /usr/lib/jvm, so every JDK library's path contains "jvm", and the
  // launcher's libjli.so is loaded before libjvm.so.
  if (!findLibraryHeader(ZizoDude::LibraryNames::toLibName(name), path_, slide_)) return false;
  // The library is already loaded: this only takes a handle on it.
  handle_ = dlopen(path_.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle_ == nullptr) {
    fileRead_ = true;
    loaded_ = parseElfFile(path_, slide_);
  } else {
    loaded_ = true;
  }
  return loaded_;
}

bool LibrarySymbols::findLibraryHeader(const std::string& fileName, std::string& path, long& slide) {
  const void* header = nullptr;
  return ZizoDude::SharedLibraryImpl::findLibraryHeader(fileName, path, header, slide);
}

bool LibrarySymbols::parseElfFile(const std::string& path, long slide) const {
  std::unique_ptr<ZizoDude::ElfFile::SymbolTable> table = ZizoDude::ElfFile::parse(path);
  if (!table) return false;
  addSymbols(ZizoDude::ElfFile(std::move(table)), slide);
  return true;
}

void LibrarySymbols::addSymbols(const ZizoDude::ElfFile& file, long slide) const {
  if (file.symbols() == nullptr) return;
  for (const auto& entry : *file.symbols()) {
    uint64_t address = file.getSymbol(entry.first.c_str(), static_cast<uint64_t>(slide));
    // Names the loader already answered keep its answer.
    if (address != 0) symbols_.emplace(entry.first, address);
  }
}

bool LibrarySymbols::askLoader(const char* name, uint64_t& address) const {
  void* symbol = ZizoDude::exportedSymbol(handle_, path_, name);
  if (symbol == nullptr) return false;
  address = reinterpret_cast<uintptr_t>(symbol);
  return true;
}

const uint64_t* LibrarySymbols::getSymbol(const char* name) const {
  if (name == nullptr || !loaded_) return nullptr;
  auto it = symbols_.find(name);
  if (it != symbols_.end()) return &it->second;
  uint64_t address = 0;
  if (askLoader(name, address)) return &symbols_.emplace(name, address).first->second;
  if (fileRead_) return nullptr;
  fileRead_ = true;
  if (!parseElfFile(path_, slide_)) return nullptr;
  it = symbols_.find(name);
  return it != symbols_.end() ? &it->second : nullptr;
}

}  // namespace VM
}  // namespace Zor
