/*
 * Keeps three pointers into one block of memory: the start, the end mark and a cursor that reads
 * and writes share. The integer writers and readers all funnel into writeValue and readValue,
 * which apply the byte order; raw bytes are copied as they are. Each write first makes room, which
 * may move the block, so pointers taken from start() or cursor() hold only until the next growth.
 * To read back what was written, the cursor must first be set back with setPosition.
 */
#include "platform/MemoryBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/StdException.h"

namespace {

const char* const kAllocationFailed = "Unable to allocate memory for MemoryBuffer";

}  // namespace

MemoryBuffer::MemoryBuffer(unsigned char* start, unsigned char* end, unsigned char* cursor,
                           Endianess::Type order, int capacity)
    : ownsMemory_(false), order_(order), start_(start), end_(end), cursor_(cursor), capacity_(capacity) {}

MemoryBuffer::MemoryBuffer() : MemoryBuffer(4) {}

MemoryBuffer::MemoryBuffer(int size)
    : ownsMemory_(true),
      order_(Endianess::Little),
      start_(nullptr),
      end_(nullptr),
      cursor_(nullptr),
      capacity_(0) {
  // The minimum of 4 also turns a zero or negative size into a valid request: calloc may answer
  // null for 0 bytes, which allocate would take for a failure.
  allocate(std::max(size, 4));
}

MemoryBuffer::MemoryBuffer(const void* data, int length, Endianess::Type order)
    : ownsMemory_(true), order_(order), start_(nullptr), end_(nullptr), cursor_(nullptr), capacity_(0) {
  // A null pointer is accepted only with length 0, which gives an empty buffer.
  if (length < 0 || (data == nullptr && length > 0)) throw StdException(kAllocationFailed);
  allocate(std::max(length, 4));
  if (length > 0) std::memcpy(start_, data, static_cast<size_t>(length));
  // allocate left the end mark at the start; without this step the copied bytes would not be
  // readable.
  end_ = start_ + length;
}

MemoryBuffer::MemoryBuffer(const MemoryBuffer& other)
    : ownsMemory_(true),
      order_(other.order_),
      start_(nullptr),
      end_(nullptr),
      cursor_(nullptr),
      capacity_(0) {
  // The copy owns its memory even when the other buffer only wraps a caller's.
  allocate(std::max(other.capacity_, 4));
  if (other.start_ != nullptr && other.capacity_ > 0) {
    std::memcpy(start_, other.start_, static_cast<size_t>(other.capacity_));
  }
  // Pointers into the other block mean nothing here, so the marks are carried over as offsets.
  end_ = start_ + (other.end_ - other.start_);
  cursor_ = start_ + (other.cursor_ - other.start_);
}

MemoryBuffer::~MemoryBuffer() {
  if (ownsMemory_) std::free(start_);
}

void MemoryBuffer::allocate(int capacity) {
  start_ = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(capacity), 1));
  if (start_ == nullptr) throw StdException(kAllocationFailed);
  end_ = start_;
  cursor_ = start_;
  capacity_ = capacity;
}

// The new block is obtained before the old one is freed, so a failed growth throws with the buffer
// unchanged.
void MemoryBuffer::expand(int size) {
  if (!ownsMemory_) throw StdException(kAllocationFailed);
  // Computed in 64 bits, since doubling a capacity above INT_MAX / 2 would overflow an int.
  long long doubled = 2LL * capacity_;
  long long wanted = std::max<long long>(size, doubled);
  if (wanted > INT_MAX) throw StdException(kAllocationFailed);
  int capacity = static_cast<int>(wanted);
  auto* memory = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(capacity), 1));
  if (memory == nullptr) throw StdException(kAllocationFailed);
  ptrdiff_t endOffset = end_ - start_;
  ptrdiff_t cursorOffset = cursor_ - start_;
  // Bytes past the end mark are not carried over; they read as zero in the new block.
  if (endOffset > 0) std::memcpy(memory, start_, static_cast<size_t>(endOffset));
  std::free(start_);
  start_ = memory;
  end_ = start_ + endOffset;
  cursor_ = start_ + cursorOffset;
  capacity_ = capacity;
}

void MemoryBuffer::ensureRoom(int length) {
  long long offset = cursor_ - start_;
  if (capacity_ - offset >= length) return;
  // Twice what is needed, so that a run of small writes seldom reallocates. With capacity 4 and
  // the cursor at 2, a 4-byte write asks for 2 * (2 + 4) = 12.
  long long wanted = 2 * (offset + length);
  if (wanted > INT_MAX) throw StdException(kAllocationFailed);
  expand(static_cast<int>(wanted));
}

void MemoryBuffer::writeValue(uint64_t value, int length) {
  ensureRoom(length);
  if (order_ == Endianess::System) {
    // Little-endian platform: the low bytes first.
    for (int i = 0; i < length; ++i) cursor_[i] = static_cast<unsigned char>(value >> (8 * i));
  } else {
    // High byte first: 0x0102 with length 2 is shifted by 8 and then by 0, storing 01 02.
    for (int i = 0; i < length; ++i) {
      cursor_[i] = static_cast<unsigned char>(value >> (8 * (length - 1 - i)));
    }
  }
  cursor_ += length;
  // Overwriting earlier bytes leaves the end mark alone; it only moves forward.
  if (cursor_ > end_) end_ = cursor_;
}

void MemoryBuffer::checkReadable(int length) const {
  // Reading past what was written would read past the memory, never data.
  if (length > end_ - cursor_) throw StdException("MemoryBuffer read past the written bytes");
}

uint64_t MemoryBuffer::readValue(int length) {
  checkReadable(length);
  uint64_t value = 0;
  if (order_ == Endianess::System) {
    // Starts at the last byte, the highest one in this order: bytes 02 01 give 0x0102.
    for (int i = length - 1; i >= 0; --i) value = (value << 8) | cursor_[i];
  } else {
    for (int i = 0; i < length; ++i) value = (value << 8) | cursor_[i];
  }
  cursor_ += length;
  return value;
}

void MemoryBuffer::writeByte(uint8_t value) {
  writeValue(value, 1);
}
void MemoryBuffer::writeShort(uint16_t value) {
  writeValue(value, 2);
}
void MemoryBuffer::writeInt(uint32_t value) {
  writeValue(value, 4);
}
void MemoryBuffer::writeLong(uint64_t value) {
  writeValue(value, 8);
}

// The source must not lie inside this buffer, as making room may free the old block before the
// copy.
void MemoryBuffer::writeBytes(const void* data, int length) {
  if (length <= 0) return;
  ensureRoom(length);
  std::memcpy(cursor_, data, static_cast<size_t>(length));
  cursor_ += length;
  if (cursor_ > end_) end_ = cursor_;
}

uint8_t MemoryBuffer::readByte() {
  return static_cast<uint8_t>(readValue(1));
}
uint16_t MemoryBuffer::readShort() {
  return static_cast<uint16_t>(readValue(2));
}
uint32_t MemoryBuffer::readInt() {
  return static_cast<uint32_t>(readValue(4));
}
uint64_t MemoryBuffer::readLong() {
  return readValue(8);
}

void MemoryBuffer::readBytes(void* out, int length) {
  if (length <= 0) return;
  checkReadable(length);
  std::memcpy(out, cursor_, static_cast<size_t>(length));
  cursor_ += length;
}

void MemoryBuffer::setPosition(int offset) {
  // The offset may equal the capacity, where the next write grows the buffer, and may pass the end
  // mark, where reads throw until something is written.
  if (offset < 0 || offset > capacity_) throw StdException("MemoryBuffer position out of range");
  cursor_ = start_ + offset;
}
