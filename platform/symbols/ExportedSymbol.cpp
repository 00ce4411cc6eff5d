#include "platform/symbols/ExportedSymbol.h"

#include <dlfcn.h>

namespace ZizoDude {

void* exportedSymbol(void* handle, const std::string& path, const char* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return nullptr;
  // dlsym also searches the library's dependencies: only the library's own
  // definition counts.
  Dl_info info;
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr || path != info.dli_fname) return nullptr;
  return symbol;
}

}  // namespace ZizoDude
