#pragma once

// The class files of the live tests' compiled test classes (tests/jvm/java).

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JvmTest.h"

namespace probe_class_files {

// The class file of a test class (internal name); empty when absent.
inline std::vector<unsigned char> read(const std::string& internalName) {
  std::ifstream in(jvmtest::probeClasses() + "/" + internalName + ".class", std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace probe_class_files
