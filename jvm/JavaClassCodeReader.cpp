#include "jvm/JavaClassCodeReader.h"

namespace ZizoDude {

namespace {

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

namespace {

// Constant-pool slots read in order from the pool's start, each entry
// checked against the end of the bytes. The slot after a Long or Double is
// unusable. Nothing is kept per slot: a class's super name is found by
// walking to its two entries, which costs less than a table of every slot
// on fresh heap pages.
class PoolWalk {
 public:
  PoolWalk(const unsigned char* pool, const unsigned char* end, unsigned count)
      : pool_(pool), end_(end), count_(count), at_(pool), index_(1) {}

  // Steps over every entry; false at the first one that is not a class
  // file's or does not fit. Then at() is where the pool ends.
  bool walkAll() {
    while (index_ < count_) {
      if (!step()) return false;
    }
    return true;
  }
  const unsigned char* at() const { return at_; }

  // The data of the entry at `index` when it is of kind `tag` (a usable
  // slot of the pool); null otherwise.
  const unsigned char* entry(unsigned index, unsigned char tag) {
    if (index < 1 || index >= count_) return nullptr;
    if (index < index_) {
      at_ = pool_;
      index_ = 1;
    }
    while (index_ < index) {
      if (!step()) return nullptr;
    }
    // Past it: the index is the unusable slot after a Long or Double.
    if (index_ != index || end_ - at_ < 1 || *at_ != tag) return nullptr;
    return at_ + 1;
  }

 private:
  bool step() {
    if (end_ - at_ < 1) return false;
    const unsigned char tag = *at_++;
    const int jump = JavaClassCodeReader::ConstPoolJump(tag);
    if (jump < 0 || end_ - at_ < jump) return false;
    if (tag == kUtf8) {
      const unsigned length = u2At(at_);
      at_ += 2;
      if (static_cast<unsigned>(end_ - at_) < length) return false;
      at_ += length;
    } else {
      at_ += jump;
    }
    ++index_;
    if (tag == kLong || tag == kDouble) {
      // The next slot belongs to this entry; a wide entry cannot be last.
      if (index_ >= count_) return false;
      ++index_;
    }
    return true;
  }

  const unsigned char* const pool_;
  const unsigned char* const end_;
  const unsigned count_;
  const unsigned char* at_;
  unsigned index_;
};

// The name the Class entry at `index` names.
bool nameOf(PoolWalk& walk, unsigned index, std::string& name) {
  const unsigned char* cls = walk.entry(index, kClass);
  if (cls == nullptr) return false;
  // The pool was walked whole: the Utf8's length and bytes lie in it.
  const unsigned char* utf = walk.entry(u2At(cls), kUtf8);
  if (utf == nullptr) return false;
  name.assign(reinterpret_cast<const char*>(utf + 2), u2At(utf));
  return true;
}

}  // namespace

bool JavaClassCodeReader::extractClassName(std::string& name, bool parent) {
  cursor_ = start_;
  unsigned int magic = 0;
  unsigned short count = 0;
  if (!readU4(magic) || magic != 0xCAFEBABE || !skip(4) || !readU2(count) || count == 0) return false;
  PoolWalk walk(cursor_, end_, count);
  if (!walk.walkAll()) return false;
  cursor_ = walk.at();
  unsigned short thisIndex = 0;
  if (!skip(2) || !readU2(thisIndex)) return false;
  if (!parent) return nameOf(walk, thisIndex, name);
  unsigned short superIndex = 0;
  if (!readU2(superIndex)) return false;
  if (superIndex != 0) return nameOf(walk, superIndex, name);
  std::string own;
  if (!nameOf(walk, thisIndex, own) || own != "java/lang/Object") return false;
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
