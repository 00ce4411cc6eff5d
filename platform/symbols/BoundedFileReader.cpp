/*
 * Measures an open stream once, then serves positioned reads only for ranges that fit the measured
 * size. Each read passes through holds first, so a bad offset or length ends in false before the
 * stream is touched. Reads move the stream's single file position, so nothing may rely on where it
 * stands afterwards. The text search goes through readAt too, while stringAt works on a table
 * already in memory.
 */
#include "platform/symbols/BoundedFileReader.h"

#include <algorithm>
#include <cstring>

namespace ZizoDude {

// A null stream or a failed seek leaves size_ at -1, which makes holds refuse even an empty range.
BoundedFileReader::BoundedFileReader(FILE* file) : file_(file) {
  if (file_ == nullptr) return;
  if (fseeko(file_, 0, SEEK_END) != 0) return;
  off_t end = ftello(file_);
  if (end >= 0) size_ = static_cast<long long>(end);
}

bool BoundedFileReader::holds(uint64_t offset, uint64_t length) const {
  if (size_ < 0) return false;
  uint64_t size = static_cast<uint64_t>(size_);
  // Subtracting avoids offset + length, which could wrap and seem to fit. With size 100 and offset
  // 90, 10 bytes fit and 11 do not.
  return offset <= size && length <= size - offset;
}

bool BoundedFileReader::readAt(uint64_t offset, void* out, size_t length) {
  if (!valid() || !holds(offset, length)) return false;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return length == 0 || fread(out, 1, length, file_) == length;
}

bool BoundedFileReader::readBlock(uint64_t offset, uint64_t length, std::vector<char>& out) {
  // Checked before the resize, because the check inside readAt would come after the allocation.
  if (!holds(offset, length)) return false;
  out.resize(static_cast<size_t>(length));
  return readAt(offset, out.data(), out.size());
}

bool BoundedFileReader::containsText(uint64_t offset, uint64_t length, std::string_view text,
                                     std::string_view ends, size_t chunk) {
  if (!holds(offset, length) || text.empty() || ends.empty()) return false;
  const size_t window = text.size() + 1;
  // At most window - 1 bytes are kept between reads, so this minimum leaves room for a new byte
  // each time and the loop advances: for "puts", window is 5 and kept at most 4.
  chunk = std::max(chunk, window);
  std::vector<char> buffer(chunk);
  // `kept` bytes of the previous read stay at the buffer's start, so that a
  // match across two reads is still seen.
  size_t kept = 0;
  uint64_t done = 0;
  while (done < length) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk - kept, length - done));
    if (!readAt(offset + done, buffer.data() + kept, take)) return false;
    done += take;
    const size_t filled = kept + take;
    const char* begin = buffer.data();
    const char* end = begin + filled;
    for (const char* at = begin; static_cast<size_t>(end - at) >= window; ++at) {
      at = static_cast<const char*>(memchr(at, text[0], end - at - (window - 1)));
      if (at == nullptr) break;
      if (memcmp(at, text.data(), text.size()) == 0 && ends.find(at[text.size()]) != std::string_view::npos)
        return true;
    }
    kept = std::min(filled, window - 1);
    memmove(buffer.data(), end - kept, kept);
  }
  return false;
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
