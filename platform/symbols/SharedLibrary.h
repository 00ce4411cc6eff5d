#pragma once

#include <string>

#include "platform/symbols/SharedLibraryImpl.h"

namespace ZizoDude {

class SharedLibrary : public SharedLibraryImpl {
 public:
  // A new SharedLibrary in *out for the first file name of `name` that is
  // loaded; false (and *out null) when none is.
  static bool findLoadedLibrary(const std::string& name, SharedLibrary** out);
  // The path of the first loaded image found for the file names of `name`, or "".
  static std::string findLoadedLibraryPath(const std::string& name);
};

}  // namespace ZizoDude
