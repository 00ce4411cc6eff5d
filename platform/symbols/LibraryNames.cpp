/*
 * Composes library file names and cuts paths by string work alone, without looking at the file
 * system.
 */
#include "platform/symbols/LibraryNames.h"

namespace ZizoDude {

std::string LibraryNames::toLibName(const std::string& name) {
  return "lib" + name + ".so";
}

void LibraryNames::toLibNamePossibilities(const std::string& name, std::vector<std::string>& list) {
  list.push_back(toLibName(name));
}

std::string LibraryNames::parentDirectory(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // Cutting at 0 would give "", the answer for a path without a slash.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace ZizoDude
