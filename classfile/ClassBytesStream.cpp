/*
 * Moves class-file data between C++ values and a big-endian byte array, and manages the byte
 * buffer such data can be held in. Length-prefixed reads go through readRun, which checks the
 * length before it hands out a pointer; writes end in writeFixed or appendRun. Both directions
 * share one position and one error flag. Bytes that the stream merely reads over are copied by
 * own() before a write changes them.
 */
#include "classfile/ClassBytesStream.h"

#include <cstring>
#include <memory>

namespace RUD {

Buffer::Buffer(unsigned n) : length(n), data(n ? new unsigned char[n] : nullptr) {}

Buffer::~Buffer() {
  release();
}

// Leaves length untouched: resize, set and view store the new one right after. A view's bytes are
// only forgotten, since their owner frees them.
void Buffer::release() {
  if (!borrowed) {
    delete[] data;
  }
  data = nullptr;
  borrowed = false;
}

void Buffer::resize(unsigned n) {
  // An owned array of the same length is kept with its content; otherwise the old content is
  // dropped, not carried over.
  if (n != length || borrowed) {
    release();
    data = n ? new unsigned char[n] : nullptr;
    length = n;
  }
}

void Buffer::set(const unsigned char* src, unsigned n) {
  if (borrowed && src != nullptr && src >= data && src < data + length) {
    // Owning a part of what it views: copy before letting go of the view.
    std::unique_ptr<unsigned char[]> copy(n ? new unsigned char[n] : nullptr);
    if (n) {
      std::memcpy(copy.get(), src, n);
    }
    release();
    data = copy.release();
    length = n;
    return;
  }
  resize(n);
  if (src && data) {
    std::memcpy(data, src, n);
  }
}

ClassBytesStream::ClassBytesStream(int capacity) {
  // A negative capacity cast to size_t would be a huge number, which reserve refuses by throwing.
  if (capacity > 0) {
    bytes.reserve(static_cast<size_t>(capacity));
  }
}

ClassBytesStream::ClassBytesStream(const Buffer& buffer)
    : bytes(buffer.data, buffer.data + (buffer.data ? buffer.length : 0)) {}

ClassBytesStream::ClassBytesStream(const unsigned char* data, unsigned long n) : bytes(data, data + n) {}

ClassBytesStream::ClassBytesStream(AdoptArray, unsigned char* data, unsigned long n) {
  // Released also when the copy cannot be made.
  std::unique_ptr<unsigned char[]> owned(data);
  bytes.assign(data, data + n);
}

ClassBytesStream::ClassBytesStream(unsigned char* data, unsigned long n)
    : ClassBytesStream(adoptArray, data, n) {}

ClassBytesStream::ClassBytesStream(const std::vector<unsigned char>& data) : bytes(data) {}

// The position stays valid, because the copy keeps each byte at its offset.
void ClassBytesStream::own() {
  bytes.assign(over, over + overSize);
  over = nullptr;
  overSize = 0;
}

void ClassBytesStream::writeFixedAt(const unsigned char* be, size_t n) {
  const size_t end = static_cast<size_t>(position) + n;
  // Only the part past the end is new: with 10 bytes and position 8, a u4 overwrites two bytes,
  // adds two, and leaves size and position at 12.
  if (end > bytes.size()) {
    bytes.resize(end, 0);
  }
  std::memcpy(bytes.data() + position, be, n);
  position = static_cast<int32_t>(end);
}

// The run goes to the end of bytes, not to position, while position moves by n. The two agree when
// the stream stands at its end: size and position 10 both become 14 for a run of 4.
void ClassBytesStream::appendRun(const unsigned char* data, size_t n) {
  if (over != nullptr) {
    own();
  }
  if (n) {
    bytes.insert(bytes.end(), data, data + n);
  }
  position += static_cast<int32_t>(n);
}

template <typename T>
const unsigned char* ClassBytesStream::readRun(T& len) {
  readFixed(len);
  if (error) {
    return nullptr;
  }
  if (!canRead(len)) {
    // The position stays after the length field.
    error = true;
    return nullptr;
  }
  // Points into the stream's bytes, so it holds only until they change. It is not null even for
  // length 0, which lets callers store an empty value.
  const unsigned char* run = data() + position;
  position += static_cast<int32_t>(len);
  return run;
}

ClassBytesStream& ClassBytesStream::operator>>(std::string& v) {
  u2 len = 0;
  if (const unsigned char* run = readRun(len)) {
    v.assign(reinterpret_cast<const char*>(run), len);
  }
  return *this;
}

ClassBytesStream& ClassBytesStream::operator>>(Buffer& v) {
  u4 len = 0;
  if (const unsigned char* run = readRun(len)) {
    v.set(run, len);
  }
  return *this;
}

ClassBytesStream& ClassBytesStream::operator>>(std::vector<unsigned char>& v) {
  // Takes the whole stream from offset 0, whatever the position, and does not move it.
  v.insert(v.end(), data(), data() + size());
  return *this;
}

ClassBytesStream& ClassBytesStream::operator>>(ClassBytesStream& other) {
  if (other.error) {
    error = true;
    return *this;
  }
  u4 n = 0;
  if (const unsigned char* run = readRun(n)) {
    other.appendRun(run, n);
  }
  return *this;
}

ClassBytesStream& ClassBytesStream::operator>>(const seek& s) {
  seekTo(position + s.offset);
  return *this;
}
ClassBytesStream& ClassBytesStream::operator>>(const abs_seek& s) {
  seekTo(s.offset);
  return *this;
}

ClassBytesStream& ClassBytesStream::operator>>(Version& v) {
  u2 minor = 0;
  u2 major = 0;
  readFixed(minor);
  if (!error) {
    v.minor = minor;
  }
  readFixed(major);
  if (!error) {
    v.major = major;
  }
  // After a failed read this is the major number v held before.
  version = v.major;
  return *this;
}

ClassBytesStream& ClassBytesStream::operator<<(const std::string& v) {
  // The u2 prefix and the content always agree: only length mod 65536 bytes follow.
  u2 len = static_cast<u2>(v.size() & 0xFFFF);
  writeFixed(len);
  // appendRun does not look at the error flag, so its callers do.
  if (!error) {
    appendRun(reinterpret_cast<const unsigned char*>(v.data()), len);
  }
  return *this;
}

ClassBytesStream& ClassBytesStream::operator<<(const Buffer& v) {
  writeFixed(v.length);
  if (!error && v.data) {
    appendRun(v.data, v.length);
  }
  return *this;
}

ClassBytesStream& ClassBytesStream::operator<<(const std::vector<unsigned char>& v) {
  if (!error) {
    appendRun(v.data(), v.size());
  }
  return *this;
}

ClassBytesStream& ClassBytesStream::operator<<(const ClassBytesStream& other) {
  // Only the rest of other is written: with size 20 and position 5 the prefix is 15. Its position
  // does not move.
  u4 n = static_cast<u4>(other.size() - static_cast<size_t>(other.position));
  writeFixed(n);
  if (!error) {
    appendRun(other.data() + other.position, n);
  }
  return *this;
}

// Value is a signed 32-bit integer, so streaming a plain int lands here and writes no byte. Cast
// to u1, u2 or u4 to write a number.
ClassBytesStream& ClassBytesStream::operator<<(ClassVersions::Value v) {
  version = v;
  return *this;
}

ClassBytesStream& ClassBytesStream::operator<<(const seek& s) {
  seekTo(position + s.offset);
  return *this;
}
ClassBytesStream& ClassBytesStream::operator<<(const abs_seek& s) {
  seekTo(s.offset);
  return *this;
}

ClassBytesStream& ClassBytesStream::operator<<(const Version& v) {
  writeFixed(v.minor);
  writeFixed(v.major);
  version = v.major;
  return *this;
}

void ClassBytesStream::copyFrom(ClassBytesStream& other, unsigned n) {
  if (other.error || static_cast<size_t>(other.position) + n > other.size()) {
    // Asking for more than the source holds is a caller's fault: refuse it
    // rather than copy past the source's end.
    error = true;
    return;
  }
  if (!error) {
    appendRun(other.data() + other.position, n);
  }
  // The source moves on even when this stream is in error and took nothing.
  other.position += static_cast<int32_t>(n);
}

void ClassBytesStream::copyBuffer(const unsigned char* data, unsigned n) {
  if (!error) {
    appendRun(data, n);
  }
}

}  // namespace RUD
