#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace RUD {

typedef uint8_t u1;
typedef uint16_t u2;
typedef uint32_t u4;
typedef uint64_t u8;

namespace ClassVersions {
// The class-file major version as a number (49 for generated classes).
typedef int32_t Value;
}  // namespace ClassVersions

// A byte array with its u4 length; never copied. Owned, or a view of bytes
// that outlive it (see view); set and resize always make it owned.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(unsigned n);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void set(const unsigned char* src, unsigned n);
  void resize(unsigned n);
  // Refers to n bytes at src, which the caller keeps alive as long as this
  // buffer refers to them. Inline: every raw attribute read views its data.
  void view(const unsigned char* src, unsigned n) {
    if (!borrowed && data != nullptr) {
      release();
    }
    data = const_cast<unsigned char*>(src);
    length = n;
    borrowed = true;
  }
  bool isView() const { return borrowed; }

  u4 length = 0;
  unsigned char* data = nullptr;

 private:
  void release();

  bool borrowed = false;
};

template <typename T>
struct UField {
  UField() = default;
  UField(T v) : value(v) {}
  UField(const UField& other) = default;
  UField& operator=(const UField& other) = default;
  UField& operator=(T v) {
    value = v;
    return *this;
  }
  operator T() const { return value; }

  T value = 0;
};

template <typename T, T V>
struct ContantUField {
  operator T() const { return V; }
  ContantUField& operator=(T) { return *this; }
};

struct Version {
  Version() = default;
  Version(ClassVersions::Value v) : minor(0), major(static_cast<u2>(v)) {}

  u2 minor = 0;
  u2 major = 61;
};

struct seek {
  explicit seek(int32_t o) : offset(o) {}
  int32_t offset;
};

struct abs_seek {
  explicit abs_seek(int32_t o) : offset(o) {}
  int32_t offset;
};

namespace Endianess {
template <typename T>
inline T readBigEndian(const unsigned char* p) {
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) {
    v = static_cast<T>((static_cast<uint64_t>(v) << 8) | p[i]);
  }
  return v;
}
}  // namespace Endianess

// Marks the stream constructor that takes over an array allocated with new[].
struct AdoptArray {
  explicit AdoptArray() = default;
};
inline constexpr AdoptArray adoptArray{};

// Marks the stream constructor that reads over bytes it does not own.
struct ReadOver {
  explicit ReadOver() = default;
};
inline constexpr ReadOver readOver{};

// The big-endian byte stream through which every part of a class file is
// read and written. Failures never throw: they set the sticky error flag,
// after which reads, writes, seeks and copies do nothing.
//
// Ownership of raw bytes handed to a constructor: the stream always keeps its
// own copy, and a const pointer (or a vector, or a Buffer) stays the
// caller's. A non-const pointer is taken over and released with delete[]
// once copied. That overload is a trap for memory the stream must not own:
// the data() of a non-const vector, a buffer the JVM handed over, an array
// on the stack. Pass such memory as const (the vector overload, or
// std::as_const(v).data()), and write adoptArray where an array is meant to
// be handed over.
//
// The readOver form copies nothing: the stream reads the caller's bytes where
// they lie (data() and size() are what it reads; `bytes` stays empty). The
// caller keeps them alive and unchanged as long as the stream and anything
// read from it: a Class read from it refers to them instead of taking a copy.
// A write first makes them the stream's own (a copy); reset lets them go.
class ClassBytesStream {
 public:
  ClassBytesStream() = default;
  explicit ClassBytesStream(int capacity);
  explicit ClassBytesStream(const Buffer& buffer);
  // Copies n bytes; the caller keeps data.
  ClassBytesStream(const unsigned char* data, unsigned long n);
  // Takes over data (allocated with new[] by the caller): copies it, then
  // releases it with delete[].
  ClassBytesStream(AdoptArray, unsigned char* data, unsigned long n);
  // The same as the adoptArray form, for callers that rely on it; see the
  // note above before passing a mutable pointer.
  ClassBytesStream(unsigned char* data, unsigned long n);
  explicit ClassBytesStream(const std::vector<unsigned char>& data);
  // Reads the n bytes at data where they lie; see the note above.
  ClassBytesStream(ReadOver, const unsigned char* data, size_t n)
      : origin(n != 0 ? data : nullptr), over(n != 0 ? data : nullptr), overSize(n) {}
  ClassBytesStream(const ClassBytesStream&) = delete;
  ClassBytesStream& operator=(const ClassBytesStream&) = delete;

  // The fixed-width reads and writes are the hottest calls of the library
  // (every pool entry, every instruction): defined here to be inlined.
  ClassBytesStream& operator>>(unsigned char& v) {
    readFixed(v);
    return *this;
  }
  ClassBytesStream& operator>>(unsigned short& v) {
    readFixed(v);
    return *this;
  }
  ClassBytesStream& operator>>(unsigned int& v) {
    readFixed(v);
    return *this;
  }
  ClassBytesStream& operator>>(std::string& v);
  ClassBytesStream& operator>>(Buffer& v);
  ClassBytesStream& operator>>(std::vector<unsigned char>& v);
  ClassBytesStream& operator>>(ClassBytesStream& other);
  ClassBytesStream& operator>>(const seek& s);
  ClassBytesStream& operator>>(const abs_seek& s);
  ClassBytesStream& operator>>(Version& v);
  template <typename T>
  ClassBytesStream& operator>>(UField<T>& f) {
    T tmp = f.value;
    *this >> tmp;
    if (!error) {
      f.value = tmp;
    }
    return *this;
  }

  ClassBytesStream& operator<<(unsigned char v) {
    writeFixed(v);
    return *this;
  }
  ClassBytesStream& operator<<(unsigned short v) {
    writeFixed(v);
    return *this;
  }
  ClassBytesStream& operator<<(unsigned int v) {
    writeFixed(v);
    return *this;
  }
  ClassBytesStream& operator<<(const std::string& v);
  ClassBytesStream& operator<<(const Buffer& v);
  ClassBytesStream& operator<<(const std::vector<unsigned char>& v);
  ClassBytesStream& operator<<(const ClassBytesStream& other);
  ClassBytesStream& operator<<(ClassVersions::Value v);
  ClassBytesStream& operator<<(const seek& s);
  ClassBytesStream& operator<<(const abs_seek& s);
  ClassBytesStream& operator<<(const Version& v);
  template <typename T>
  ClassBytesStream& operator<<(const UField<T>& f) {
    return *this << f.value;
  }

  // Inline: every attribute table and raw attribute read moves the stream.
  void seekTo(int p) {
    if (error) {
      return;
    }
    if (p >= 0 && static_cast<size_t>(p) <= size()) {
      position = p;
    } else {
      error = true;
    }
  }
  void copyFrom(ClassBytesStream& other, unsigned n);
  void copyBuffer(const unsigned char* data, unsigned n);

  // Empties the stream for reuse, keeping its capacity.
  void reset() {
    over = nullptr;
    overSize = 0;
    bytes.clear();
    position = 0;
    error = false;
    version = 63;
    origin = nullptr;
  }
  // Hands the bytes over, leaving the stream empty at position 0 (its error
  // kept). A Class read from a whole stream takes them this way: its texts
  // and raw attributes stay views of them, and the stream is empty after.
  // A stream reading over bytes it does not own has none to hand over.
  std::vector<unsigned char> release() {
    over = nullptr;
    overSize = 0;
    std::vector<unsigned char> out = std::move(bytes);
    bytes.clear();
    position = 0;
    origin = nullptr;
    return out;
  }
  // The n bytes at position as they stand in origin (see there), or nullptr.
  const unsigned char* originAt(size_t at, size_t n) const {
    return origin != nullptr && at + n <= size() ? origin + at : nullptr;
  }

  // From now on reads over the n bytes at data, from position 0, as a stream
  // made with readOver does; what it held before is dropped.
  void readFrom(ReadOver, const unsigned char* data, size_t n) {
    bytes.clear();
    position = 0;
    origin = n != 0 ? data : nullptr;
    over = origin;
    overSize = n;
  }
  // The stream's own bytes, for a change in place: those it reads over are
  // copied first.
  std::vector<unsigned char>& ownBytes() {
    if (over != nullptr) {
      own();
    }
    return bytes;
  }

  // The bytes read: the caller's for a stream reading over them, else its own.
  const unsigned char* data() const { return over != nullptr ? over : bytes.data(); }
  size_t size() const { return over != nullptr ? overSize : bytes.size(); }
  bool readsOver() const { return over != nullptr; }
  int32_t getPosition() const { return position; }
  size_t remaining() const { return size() - static_cast<size_t>(position); }

  bool error = false;
  ClassVersions::Value version = 63;
  std::vector<unsigned char> bytes;
  // Where the bytes being read were copied from, or lie, when that memory
  // lives as long as the class (the class's own bytes): nested attributes
  // refer to their data there instead of copying it. Null otherwise.
  const unsigned char* origin = nullptr;

 private:
  bool canRead(size_t k) const { return !error && static_cast<size_t>(position) + k <= size(); }
  template <typename T>
  void readFixed(T& v) {
    if (!canRead(sizeof(T))) {
      error = true;
      return;
    }
    v = Endianess::readBigEndian<T>(data() + position);
    position += static_cast<int32_t>(sizeof(T));
  }
  template <typename T>
  void writeFixed(T v) {
    if (error) {
      return;
    }
    unsigned char be[sizeof(T)];
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
      be[i] = static_cast<unsigned char>(v & 0xFF);
      v = static_cast<T>(static_cast<uint64_t>(v) >> 8);
    }
    if (over != nullptr) {
      own();
    }
    if (static_cast<size_t>(position) == bytes.size()) {
      // Writing at the end, the usual case: append without a zero fill.
      for (unsigned char b : be) {
        bytes.push_back(b);
      }
      position += static_cast<int32_t>(sizeof(T));
    } else {
      writeFixedAt(be, sizeof(T));
    }
  }
  void writeFixedAt(const unsigned char* be, size_t n);
  // Reads a length of type T and returns the run of that many bytes after it.
  template <typename T>
  const unsigned char* readRun(T& len);
  void appendRun(const unsigned char* data, size_t n);
  // Copies the bytes read over into the stream's own, before a change.
  void own();

  int32_t position = 0;
  // The caller's bytes read where they lie (readOver), or null.
  const unsigned char* over = nullptr;
  size_t overSize = 0;
};

}  // namespace RUD
