/*
 * Resolves a loose library name by trying its possible file names in turn against the loaded
 * images, so the order of the candidates decides which image wins.
 */
#include "platform/symbols/SharedLibrary.h"

#include <vector>

#include "platform/symbols/LibraryNames.h"

namespace ZizoDude {

bool SharedLibrary::findLoadedLibrary(const std::string& name, SharedLibrary** out) {
  *out = new SharedLibrary();
  std::vector<std::string> candidates;
  LibraryNames::toLibNamePossibilities(name, candidates);
  for (const std::string& candidate : candidates) {
    if (SharedLibraryImpl::findLoadedLibrary(candidate, *out)) return true;
  }
  // No candidate matched: the object made up front is freed, so the caller owns *out only after
  // true.
  delete *out;
  *out = nullptr;
  return false;
}

std::string SharedLibrary::findLoadedLibraryPath(const std::string& name) {
  std::vector<std::string> candidates;
  LibraryNames::toLibNamePossibilities(name, candidates);
  for (const std::string& candidate : candidates) {
    SharedLibrary library;
    if (SharedLibraryImpl::findLoadedLibrary(candidate, &library)) return library.path;
  }
  return "";
}

}  // namespace ZizoDude
