/*
 * Puts the entry count in front of the raw entries and runs the result through the class-file
 * reader, keeping the outcome in valid_.
 */
#include "instrumentation/blitu/RawConstPool.h"

#include <vector>

#include "classfile/ClassBytesStream.h"

bool RawConstPool::read(const unsigned char* entries, int byteCount, int count) {
  valid_ = false;
  if (entries == nullptr || byteCount < 0 || count <= 0 || count > 0xFFFF) return false;
  std::vector<unsigned char> image;
  image.reserve(static_cast<size_t>(byteCount) + 2);
  // High byte first: a count of 300 becomes 01 2C.
  image.push_back(static_cast<unsigned char>(count >> 8));
  image.push_back(static_cast<unsigned char>(count));
  image.insert(image.end(), entries, entries + byteCount);
  RUD::ClassBytesStream stream(image);
  stream >> pool_;
  pool_.endOfRead(stream);
  valid_ = !stream.error && !context_.error;
  return valid_;
}
