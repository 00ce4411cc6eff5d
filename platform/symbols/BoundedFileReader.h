#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ZizoDude {

// Positioned reads from a binary file that never go past its end.
// Library files are read while the JVM runs; a truncated or damaged file must
// make a lookup fail, never make us allocate or read by sizes the file claims
// but does not hold.
class BoundedFileReader {
 public:
  // Does not own the stream.
  explicit BoundedFileReader(FILE* file);

  bool valid() const { return file_ != nullptr && size_ >= 0; }
  long long size() const { return size_; }

  // Reads exactly `length` bytes at `offset`; false when they are not all there.
  bool readAt(uint64_t offset, void* out, size_t length);
  // Reads `length` bytes at `offset` into `out` (resized); false as readAt.
  bool readBlock(uint64_t offset, uint64_t length, std::vector<char>& out);
  // Whether [offset, offset + length) lies inside the file.
  bool holds(uint64_t offset, uint64_t length) const;
  // Whether the bytes of `text` (not empty), followed by any one byte of
  // `ends`, occur in [offset, offset + length); false too when the range is
  // not all in the file. Read through one buffer of `chunk` bytes (at least the text's
  // length plus one): nothing of the range's size, which may be megabytes,
  // is allocated.
  bool containsText(uint64_t offset, uint64_t length, std::string_view text, std::string_view ends,
                    size_t chunk = 65536);

  // The NUL-terminated text at `index` of a string table; "" when out of range
  // or not terminated inside the table.
  static std::string stringAt(const std::vector<char>& table, uint64_t index);

  // Opens `path` for binary reading, returns `read(stream)` and closes the
  // stream again; a value-initialised Result when the file cannot be opened.
  template <typename Result, typename Read>
  static Result withFile(const std::string& path, Read read) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return Result();
    Result result = read(file);
    fclose(file);
    return result;
  }

 private:
  FILE* file_;
  long long size_ = -1;
};

}  // namespace ZizoDude
