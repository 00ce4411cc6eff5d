#pragma once

#include <string>

namespace ZizoDude {

// The address of `name` when the library opened as `handle` (a dlopen handle
// of the image loaded from `path`) exports it itself; null otherwise. Asking
// the dynamic loader costs nothing, while the library's full symbol table
// must be read from its file: the caller reads the file only for names this
// does not answer.
void* exportedSymbol(void* handle, const std::string& path, const char* name);

}  // namespace ZizoDude
