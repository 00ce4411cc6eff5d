/*
 * Carries a class model through a ClassBytesStream in both directions and exposes what came out as
 * plain vectors and numbers. Pass ok where a test expects a failure, since the bytes or the model
 * are returned either way.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "classfile/Class.h"

// Writes a class and reads the bytes back into a fresh model.
inline std::vector<unsigned char> writeClass(const RUD::Class& c, bool* ok = nullptr) {
  RUD::ClassBytesStream out;
  out << c;
  if (ok) {
    *ok = !out.error;
  }
  return out.bytes;
}

inline std::unique_ptr<RUD::Class> readClass(const std::vector<unsigned char>& bytes, bool* ok = nullptr) {
  std::unique_ptr<RUD::Class> c(new RUD::Class());
  RUD::ClassBytesStream in(bytes);
  in >> *c;
  if (ok) {
    *ok = !in.error;
  }
  return c;
}

// The bytes a stream reads, wherever they lie.
inline std::vector<unsigned char> bytesOf(const RUD::ClassBytesStream& s) {
  return std::vector<unsigned char>(s.data(), s.data() + s.size());
}

inline std::vector<std::string> attributeNames(const RUD::Attributes& table) {
  std::vector<std::string> names;
  for (auto it = table.rawList.cbegin(); it != table.rawList.cend(); ++it) {
    names.emplace_back((*it)->name);
  }
  return names;
}

// High byte first, as class files store a u2: 0x01 0x02 gives 0x0102. Both offset and offset + 1
// must lie inside the buffer.
inline uint16_t u2At(const RUD::Buffer& b, unsigned offset) {
  return static_cast<uint16_t>(b.data[offset] << 8 | b.data[offset + 1]);
}
