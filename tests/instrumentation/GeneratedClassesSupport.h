#pragma once

// Reading back the generated class files in the unit tests.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "classfile/ClassTestSupport.h"

namespace generated_test {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

inline const std::string kPackagePrefix = "com/dunmere/lorvik/agent/a/zor";
inline const std::string kGeneratedPackage = kPackagePrefix + "/f/";

inline Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const fs::path& path) {
  Bytes bytes = readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

inline unsigned permissions(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every regular file or link below a folder (the folder may be missing).
inline std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  if (!fs::exists(folder, error)) return files;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_directory()) files.push_back(it->path().string());
  }
  return files;
}

// "owner.name descriptor" of the member reference whose pool index is the
// two bytes at offset `at` of the code.
template <typename Ref>
std::string memberAt(const RUD::Class& c, const Bytes& code, unsigned at) {
  const Ref& ref = c.pool.get<Ref>(static_cast<RUD::u2>(code[at] << 8 | code[at + 1]));
  return std::string(ref.className) + "." + std::string(ref.name) + " " + std::string(ref.descriptor);
}

// The int of a field's ConstantValue attribute; -1 when it has none.
inline long long constantIntOf(const RUD::Class& c, RUD::Field& field) {
  for (auto it = field.attributes.rawList.cbegin(); it != field.attributes.rawList.cend(); ++it) {
    if ((*it)->name == "ConstantValue" && (*it)->info.length == 2) {
      RUD::u2 index = static_cast<RUD::u2>((*it)->info.data[0] << 8 | (*it)->info.data[1]);
      return c.pool.get<RUD::ConstantInteger>(index).value;
    }
  }
  return -1;
}

inline Bytes codeBytes(RUD::Method& method) {
  const RUD::ClassBytesStream& code = method.code.innerCast().buffer.code;
  return Bytes(code.data(), code.data() + code.size());
}

}  // namespace generated_test
