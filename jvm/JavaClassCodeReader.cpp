#include "jvm/JavaClassCodeReader.h"

#include <cstdint>
#include <vector>

namespace ZizoDude {

namespace {

class Cursor {
 public:
  Cursor(const unsigned char* bytes, int length) : bytes_(bytes), length_(length > 0 ? length : 0) {}
  bool u1(uint32_t& v) { return read(1, v); }
  bool u2(uint32_t& v) { return read(2, v); }
  bool u4(uint32_t& v) { return read(4, v); }
  bool skip(size_t n) {
    if (n > length_ - pos_) return false;
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }
  const unsigned char* at(size_t p) const { return bytes_ + p; }

 private:
  bool read(size_t n, uint32_t& v) {
    if (bytes_ == nullptr || n > length_ - pos_) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += n;
    return true;
  }
  const unsigned char* bytes_;
  size_t length_;
  size_t pos_ = 0;
};

struct PoolEntry {
  uint8_t tag = 0;
  uint32_t value = 0;   // the name index of a Class entry
  size_t offset = 0;    // where the bytes of a Utf8 entry begin
  uint32_t length = 0;  // their length
};

}  // namespace

bool JavaClassCodeReader::extractClassName(std::string& out) const {
  Cursor c(bytes_, length_);
  uint32_t magic, minor, major, count;
  if (!c.u4(magic) || magic != 0xCAFEBABE || !c.u2(minor) || !c.u2(major) || !c.u2(count) || count == 0) {
    return false;
  }
  std::vector<PoolEntry> pool(count);
  for (uint32_t i = 1; i < count; ++i) {
    uint32_t tag;
    if (!c.u1(tag)) return false;
    pool[i].tag = static_cast<uint8_t>(tag);
    switch (tag) {
      case 1: {  // Utf8
        uint32_t len;
        if (!c.u2(len)) return false;
        pool[i].offset = c.pos();
        pool[i].length = len;
        if (!c.skip(len)) return false;
        break;
      }
      case 7:  // Class
        if (!c.u2(pool[i].value)) return false;
        break;
      case 8:
      case 16:
      case 19:
      case 20:  // String, MethodType, Module, Package
        if (!c.skip(2)) return false;
        break;
      case 15:  // MethodHandle
        if (!c.skip(3)) return false;
        break;
      case 3:
      case 4:
      case 9:
      case 10:
      case 11:
      case 12:
      case 17:
      case 18:
        if (!c.skip(4)) return false;
        break;
      case 5:
      case 6:  // Long and Double take two slots
        if (!c.skip(8)) return false;
        ++i;
        break;
      default:
        return false;
    }
  }
  uint32_t access, thisClass;
  if (!c.u2(access) || !c.u2(thisClass)) return false;
  if (thisClass == 0 || thisClass >= count || pool[thisClass].tag != 7) return false;
  uint32_t nameIndex = pool[thisClass].value;
  if (nameIndex == 0 || nameIndex >= count || pool[nameIndex].tag != 1) return false;
  out.assign(reinterpret_cast<const char*>(c.at(pool[nameIndex].offset)), pool[nameIndex].length);
  return true;
}

}  // namespace ZizoDude
