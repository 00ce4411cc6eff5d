#include "jvm/JavaClassCodeReader.h"

#include <vector>

namespace ZizoDude {

namespace {

constexpr unsigned char kUnusable = 255;
constexpr unsigned char kUtf8 = 1;
constexpr unsigned char kLong = 5;
constexpr unsigned char kDouble = 6;
constexpr unsigned char kClass = 7;

unsigned short u2At(const unsigned char* p) {
  return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

}  // namespace

JavaClassCodeReader::JavaClassCodeReader(const unsigned char* data, int length)
    : start_(data), end_(data != nullptr && length > 0 ? data + length : data), cursor_(data) {}

int JavaClassCodeReader::ConstPoolJump(unsigned char tag) {
  switch (tag) {
    case 1:
      return 2;
    case 3:
    case 4:
      return 4;
    case 5:
    case 6:
      return 8;
    case 7:
    case 8:
    case 16:
    case 19:
    case 20:
      return 2;
    case 9:
    case 10:
    case 11:
    case 12:
    case 17:
    case 18:
      return 4;
    case 15:
      return 3;
    default:
      return -1;
  }
}

bool JavaClassCodeReader::skip(int count) {
  if (count < 0 || cursor_ == nullptr || end_ - cursor_ < count) return false;
  cursor_ += count;
  return true;
}

bool JavaClassCodeReader::readU1(unsigned char& value) {
  if (cursor_ == nullptr || end_ - cursor_ < 1) return false;
  value = *cursor_++;
  return true;
}

bool JavaClassCodeReader::readU2(unsigned short& value) {
  if (cursor_ == nullptr || end_ - cursor_ < 2) return false;
  value = u2At(cursor_);
  cursor_ += 2;
  return true;
}

bool JavaClassCodeReader::readU4(unsigned int& value) {
  if (cursor_ == nullptr || end_ - cursor_ < 4) return false;
  value = (static_cast<unsigned int>(u2At(cursor_)) << 16) | u2At(cursor_ + 2);
  cursor_ += 4;
  return true;
}

bool JavaClassCodeReader::readCPEntries(unsigned short count, CPEntry* entries) {
  if (count == 0) return false;
  entries[0] = {kUnusable, nullptr};
  for (unsigned i = 1; i < count; ++i) {
    unsigned char tag = 0;
    if (!readU1(tag)) return false;
    const int jump = ConstPoolJump(tag);
    if (jump < 0) return false;
    entries[i] = {tag, cursor_};
    if (tag == kUtf8) {
      unsigned short length = 0;
      if (!readU2(length) || !skip(length)) return false;
    } else if (!skip(jump)) {
      return false;
    }
    if (tag == kLong || tag == kDouble) {
      // The next slot belongs to this entry; a wide entry cannot be last.
      if (i + 1 >= count) return false;
      entries[++i] = {kUnusable, nullptr};
    }
  }
  return true;
}

bool JavaClassCodeReader::extractName(std::string& name, unsigned short index, CPEntry* entries,
                                      unsigned short count) {
  if (index < 1 || index >= count || entries[index].tag != kClass) return false;
  const unsigned short nameIndex = u2At(entries[index].data);
  if (nameIndex < 1 || nameIndex >= count || entries[nameIndex].tag != kUtf8) return false;
  // readCPEntries checked that the Utf8's length and bytes lie in the buffer.
  const unsigned char* utf = entries[nameIndex].data;
  name.assign(reinterpret_cast<const char*>(utf + 2), u2At(utf));
  return true;
}

bool JavaClassCodeReader::extractClassName(std::string& name, bool parent) {
  cursor_ = start_;
  unsigned int magic = 0;
  unsigned short count = 0;
  if (!readU4(magic) || magic != 0xCAFEBABE || !skip(4) || !readU2(count)) return false;
  std::vector<CPEntry> entries(count > 0 ? count : 1);
  if (!readCPEntries(count, entries.data())) return false;
  unsigned short thisIndex = 0;
  if (!skip(2) || !readU2(thisIndex)) return false;
  if (!parent) return extractName(name, thisIndex, entries.data(), count);
  unsigned short superIndex = 0;
  if (!readU2(superIndex)) return false;
  if (superIndex != 0) return extractName(name, superIndex, entries.data(), count);
  std::string own;
  if (!extractName(own, thisIndex, entries.data(), count) || own != "java/lang/Object") return false;
  name.clear();
  return true;
}

bool JavaClassCodeReader::extractClassName(std::string& name) {
  return extractClassName(name, false);
}

bool JavaClassCodeReader::extractParentClassName(std::string& name) {
  return extractClassName(name, true);
}

}  // namespace ZizoDude
