#include "platform/symbols/BoundedFileReader.h"

#include <cstring>

namespace ZizoDude {

BoundedFileReader::BoundedFileReader(FILE* file) : file_(file) {
  if (file_ == nullptr) return;
  if (fseeko(file_, 0, SEEK_END) != 0) return;
  off_t end = ftello(file_);
  if (end >= 0) size_ = static_cast<long long>(end);
}

bool BoundedFileReader::holds(uint64_t offset, uint64_t length) const {
  if (size_ < 0) return false;
  uint64_t size = static_cast<uint64_t>(size_);
  return offset <= size && length <= size - offset;
}

bool BoundedFileReader::readAt(uint64_t offset, void* out, size_t length) {
  if (!valid() || !holds(offset, length)) return false;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return length == 0 || fread(out, 1, length, file_) == length;
}

bool BoundedFileReader::readBlock(uint64_t offset, uint64_t length, std::vector<char>& out) {
  if (!holds(offset, length)) return false;
  out.resize(static_cast<size_t>(length));
  return readAt(offset, out.data(), out.size());
}

std::string BoundedFileReader::stringAt(const std::vector<char>& table, uint64_t index) {
  if (index >= table.size()) return "";
  const char* start = table.data() + index;
  size_t room = table.size() - static_cast<size_t>(index);
  size_t length = strnlen(start, room);
  if (length == room) return "";
  return std::string(start, length);
}

}  // namespace ZizoDude
