#pragma once

#include <cstdint>

// Byte orders of a MemoryBuffer.
struct Endianess {
  enum Type : int32_t { Little = 0, Big = 1 };
  // The platform's own order (x86-64).
  static constexpr Type System = Little;
};

// A growable byte buffer with an explicit byte order. Values are written at
// the cursor; the end mark is the high-water mark of what was written.
// Growing memory the buffer does not own, and every allocation failure,
// throws StdException.
class MemoryBuffer {
 public:
  // Over the caller's memory, which the buffer does not own (and cannot grow).
  MemoryBuffer(unsigned char* start, unsigned char* end, unsigned char* cursor, Endianess::Type order,
               int capacity);
  // Owns 4 zeroed bytes.
  MemoryBuffer();
  // Owns max(size, 4) zeroed bytes.
  explicit MemoryBuffer(int size);
  // Owns a copy of the data; the end mark after it, the cursor at the start.
  MemoryBuffer(const void* data, int length, Endianess::Type order);
  // Owns a copy of the other buffer's whole capacity, cursor and end mark.
  MemoryBuffer(const MemoryBuffer& other);
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  virtual ~MemoryBuffer();

  // Grows to the larger of size and twice the capacity.
  void expand(int size);

  void writeByte(uint8_t value);
  void writeShort(uint16_t value);
  void writeInt(uint32_t value);
  void writeLong(uint64_t value);
  void writeBytes(const void* data, int length);

  uint8_t readByte();
  uint16_t readShort();
  uint32_t readInt();
  uint64_t readLong();
  void readBytes(void* out, int length);

  unsigned char* start() const { return start_; }
  unsigned char* cursor() const { return cursor_; }
  // Bytes written so far (the end mark's offset).
  int size() const { return static_cast<int>(end_ - start_); }
  int position() const { return static_cast<int>(cursor_ - start_); }
  void setPosition(int offset);
  int capacity() const { return capacity_; }
  Endianess::Type order() const { return order_; }
  bool ownsMemory() const { return ownsMemory_; }

 private:
  void allocate(int capacity);
  void ensureRoom(int length);
  void writeValue(uint64_t value, int length);
  uint64_t readValue(int length);
  void checkReadable(int length) const;

  bool ownsMemory_;
  Endianess::Type order_;
  unsigned char* start_;
  unsigned char* end_;
  unsigned char* cursor_;
  int capacity_;
};
