#pragma once

// Handles on the entries of HotSpot's exported type tables. The layout of one
// entry is itself published by the JVM library (the offset variables read by
// each class's static init), so no entry layout is assumed here. Handles are
// small values read in place in the JVM's memory; reads through an invalid
// handle give "", 0 or false.

#include <cstdint>
#include <string>

namespace Zor {
namespace VM {

class LibrarySymbols;

// One field of a HotSpot type: a member with its byte offset, or a static
// field with the address of its variable.
class FieldEntry {
 public:
  static const char* const ENTRY_PREFIX;

  FieldEntry() = default;
  explicit FieldEntry(const unsigned char* address);

  // Loads the six layout offsets; true only when all six symbols exist.
  static bool init(const LibrarySymbols& library);
  static bool valid(const unsigned char* address);
  // The look-up text of a field: its name immediately followed by its type's name.
  static std::string key(const char* type, const char* field);

  const std::string& key() const { return key_; }
  bool hasKey(const char* key) const;
  const char* name() const;
  const char* className() const;
  const char* typeName() const;
  bool isStatic() const;
  // The address of a static field's variable, the byte offset of a member.
  int64_t offset() const;
  FieldEntry value() const { return *this; }
  bool valid() const { return address_ != nullptr; }
  std::string log() const;

 private:
  const unsigned char* address_ = nullptr;
  int keyState_ = 0;  // 0 not built, 1 the entry has no key, 2 built
  std::string key_;

  static int64_t _typeNameOffset;
  static int64_t _fieldNameOffset;
  static int64_t _typeStringOffset;
  static int64_t _isStaticOffset;
  static int64_t _offsetOffset;
  static int64_t _addressOffset;
};

// A named 32-bit (IntEntry) or 64-bit (LongEntry) constant.
template <typename T>
class ConstantEntry {
 public:
  static const char* const ENTRY_PREFIX;

  ConstantEntry() = default;
  explicit ConstantEntry(const unsigned char* address);

  static bool init(const LibrarySymbols& library);
  static bool valid(const unsigned char* address);

  // The name; null for an invalid handle.
  const char* key() const;
  bool hasKey(const char* key) const;
  T value() const;
  bool valid() const { return address_ != nullptr; }
  std::string log() const;

 private:
  const unsigned char* address_ = nullptr;
  static int64_t _nameOffset;
  static int64_t _valueOffset;
};

template <>
const char* const ConstantEntry<int32_t>::ENTRY_PREFIX;
template <>
const char* const ConstantEntry<int64_t>::ENTRY_PREFIX;
extern template class ConstantEntry<int32_t>;
extern template class ConstantEntry<int64_t>;

using IntEntry = ConstantEntry<int32_t>;
using LongEntry = ConstantEntry<int64_t>;

// One HotSpot type with its size.
class TypeEntry {
 public:
  static const char* const ENTRY_PREFIX;

  TypeEntry() = default;
  explicit TypeEntry(const unsigned char* address);

  static bool init(const LibrarySymbols& library);
  static bool valid(const unsigned char* address);

  const char* key() const { return name(); }
  bool hasKey(const char* key) const;
  const char* name() const;
  int value() const { return size(); }
  int size() const;
  const char* superClassName() const;
  bool isOopType() const;
  bool isUnsigned() const;
  bool isInteger() const;
  bool valid() const { return address_ != nullptr; }
  std::string log() const;

 private:
  const unsigned char* address_ = nullptr;
  static int64_t _typeNameOffset;
  static int64_t _superclassNameOffset;
  static int64_t _sizeOffset;
  static int64_t _isUnsignedOffset;
  static int64_t _isOopTypeOffset;
  static int64_t _isIntegerOffset;
};

}  // namespace VM
}  // namespace Zor
