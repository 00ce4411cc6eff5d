#pragma once

#include <string>
#include <vector>

namespace ZizoDude {

// File names of native libraries on this platform.
struct LibraryNames {
  // "lib" + name + ".so".
  static std::string toLibName(const std::string& name);
  // Appends the file names under which a library called `name` may be loaded.
  // Linux has one form only (macOS also had ".jnilib").
  static void toLibNamePossibilities(const std::string& name, std::vector<std::string>& list);
  // The folder part of a path ("" when the path has no "/"; "/" for a file in the root).
  static std::string parentDirectory(const std::string& path);
};

}  // namespace ZizoDude
