/*
 * Decodes single records of HotSpot's exported field, constant and type tables directly from the
 * JVM library's memory. Where a member lies within a record is itself exported by the library, so
 * init() of an entry type has to succeed before its entries can be built; the offsets it loads are
 * static and shared by all entries of that type. StructArray then steps through a table, wraps
 * addresses in entries, and uses valid() to find the end and hasKey() to match names. An entry
 * made from a rejected address holds null, and its accessors return neutral values.
 */
#include "jvm/hotspot/VMStructEntries.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "jvm/hotspot/LibrarySymbols.h"

namespace Zor {
namespace VM {
namespace {

// Entries are read in place; memcpy keeps unaligned members well-defined.
template <typename T>
T readAt(const unsigned char* address, int64_t offset) {
  T value;
  std::memcpy(&value, address + offset, sizeof value);
  return value;
}

// A negative offset means the layout has not been loaded. Answering null for it makes valid()
// false, so entries built before init() come out empty instead of reading at address - 1.
const char* textAt(const unsigned char* address, int64_t offset) {
  if (address == nullptr || offset < 0) return nullptr;
  return readAt<const char*>(address, offset);
}

// The 64-bit content of the variable that `name` names; false when the
// library does not define it.
bool readVariable(const LibrarySymbols& library, const char* name, int64_t& out) {
  const uint64_t* address = library.getSymbol(name);
  if (address == nullptr || *address == 0) return false;
  // Two steps lead to the content: getSymbol() points at the stored address of the variable, and
  // the variable is read from that address. Eight bytes are copied, so this suits 64-bit variables
  // and pointers, not narrower ones.
  std::memcpy(&out, reinterpret_cast<const void*>(static_cast<uintptr_t>(*address)), sizeof out);
  return true;
}

// Loads every layout offset or none: the class's offsets are untouched unless
// all symbols exist.
bool readLayout(const LibrarySymbols& library,
                std::initializer_list<std::pair<const char*, int64_t*>> members) {
  // Values are collected here first and published in a second pass, which is what keeps a failed
  // load from leaving a half-filled layout. A member list must not exceed these eight places; the
  // longest one below has six.
  int64_t values[8];
  size_t i = 0;
  for (const auto& member : members) {
    if (!readVariable(library, member.first, values[i++])) return false;
  }
  i = 0;
  for (const auto& member : members) *member.second = values[i++];
  return true;
}

bool equalOrNull(const char* text, const char* key) {
  return text != nullptr && std::strcmp(text, key) == 0;
}

const char* orNotAvailable(const char* text) {
  return text != nullptr ? text : "[N/A]";
}

}  // namespace

// ------------------------------------------------------------------ fields

const char* const FieldEntry::ENTRY_PREFIX = "gHotSpotVMStruct";
// -1 stands for "not loaded" and is what textAt() refuses.
int64_t FieldEntry::_typeNameOffset = -1;
int64_t FieldEntry::_fieldNameOffset = -1;
int64_t FieldEntry::_typeStringOffset = -1;
int64_t FieldEntry::_isStaticOffset = -1;
int64_t FieldEntry::_offsetOffset = -1;
int64_t FieldEntry::_addressOffset = -1;

// keyState_ becomes 1 for an empty entry and 2 once key_ has been built. The address has to be
// stored before the key is made, because className() and name() read through it.
FieldEntry::FieldEntry(const unsigned char* address) {
  if (!valid(address)) {
    keyState_ = 1;
    return;
  }
  address_ = address;
  key_ = key(className(), name());
  keyState_ = 2;
}

bool FieldEntry::init(const LibrarySymbols& library) {
  return readLayout(library, {{"gHotSpotVMStructEntryTypeNameOffset", &_typeNameOffset},
                              {"gHotSpotVMStructEntryFieldNameOffset", &_fieldNameOffset},
                              {"gHotSpotVMStructEntryTypeStringOffset", &_typeStringOffset},
                              {"gHotSpotVMStructEntryIsStaticOffset", &_isStaticOffset},
                              {"gHotSpotVMStructEntryOffsetOffset", &_offsetOffset},
                              {"gHotSpotVMStructEntryAddressOffset", &_addressOffset}});
}

// Both names must be present. StructArray::init() stops at the first record that fails this test,
// so it also serves as the end-of-table check.
bool FieldEntry::valid(const unsigned char* address) {
  return textAt(address, _typeNameOffset) != nullptr && textAt(address, _fieldNameOffset) != nullptr;
}

// The field name comes first and the type follows without a separator: type "Method" and field
// "_constMethod" give "_constMethodMethod". Lookup text must be built in the same order, or its
// hash and hasKey() will not match.
std::string FieldEntry::key(const char* type, const char* field) {
  std::string text(field != nullptr ? field : "");
  text += type != nullptr ? type : "";
  return text;
}

bool FieldEntry::hasKey(const char* key) const {
  // Compares field name then type name without building the text.
  if (!valid() || key == nullptr) return false;
  const char* field = name();
  size_t n = std::strlen(field);
  // For "_constMethodMethod" and the field "_constMethod", n is 12 and the rest, "Method", is
  // compared with the type name. key + n stays inside the string because it is reached only after
  // the first n characters matched.
  return std::strncmp(field, key, n) == 0 && std::strcmp(className(), key + n) == 0;
}

const char* FieldEntry::name() const {
  const char* text = address_ != nullptr ? textAt(address_, _fieldNameOffset) : nullptr;
  return text != nullptr ? text : "";
}

const char* FieldEntry::className() const {
  const char* text = address_ != nullptr ? textAt(address_, _typeNameOffset) : nullptr;
  return text != nullptr ? text : "";
}

const char* FieldEntry::typeName() const {
  const char* text = address_ != nullptr ? textAt(address_, _typeStringOffset) : nullptr;
  return text != nullptr ? text : "";
}

bool FieldEntry::isStatic() const {
  return address_ != nullptr && readAt<int32_t>(address_, _isStaticOffset) != 0;
}

// The meaning depends on isStatic(): a static field yields the address of its variable in this
// process, a member yields its byte offset within the object. Callers must know which kind they
// hold before adding the result to a base address.
int64_t FieldEntry::offset() const {
  if (address_ == nullptr) return 0;
  return readAt<int64_t>(address_, isStatic() ? _addressOffset : _offsetOffset);
}

std::string FieldEntry::log() const {
  // The texts are read raw here because the accessors turn null into an empty string, which would
  // hide a missing name. A member at offset 16 prints as "VMField: Method._constMethod
  // (ConstMethod*), member, 16, 0x10".
  const char* type = address_ != nullptr ? textAt(address_, _typeStringOffset) : nullptr;
  int64_t value = offset();
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%" PRId64 ", 0x%" PRIx64, value, static_cast<uint64_t>(value));
  std::string line = "VMField: ";
  line += orNotAvailable(address_ != nullptr ? textAt(address_, _typeNameOffset) : nullptr);
  line += ".";
  line += orNotAvailable(address_ != nullptr ? textAt(address_, _fieldNameOffset) : nullptr);
  line += " (";
  line += type != nullptr ? type : "void*";
  line += "), ";
  line += isStatic() ? "static" : "member";
  line += ", ";
  line += numbers;
  return line;
}

// --------------------------------------------------------------- constants

template <>
const char* const ConstantEntry<int32_t>::ENTRY_PREFIX = "gHotSpotVMIntConstant";
// StructArray appends "s" to this prefix for the table and "EntryArrayStride" for the record
// distance, so the text must match the library's symbol names exactly.
template <>
const char* const ConstantEntry<int64_t>::ENTRY_PREFIX = "gHotSpotVMLongConstant";
// The 32-bit and 64-bit instantiations have separate copies of these offsets, so init() is needed
// for both.
template <typename T>
int64_t ConstantEntry<T>::_nameOffset = -1;
template <typename T>
int64_t ConstantEntry<T>::_valueOffset = -1;

template <typename T>
ConstantEntry<T>::ConstantEntry(const unsigned char* address)
    : address_(valid(address) ? address : nullptr) {}

template <typename T>
bool ConstantEntry<T>::init(const LibrarySymbols& library) {
  std::string prefix = ENTRY_PREFIX;
  // These strings must stay alive as locals until readLayout() returns, since the list holds bare
  // pointers into them. For the 32-bit form this one is "gHotSpotVMIntConstantEntryNameOffset".
  std::string name = prefix + "EntryNameOffset";
  std::string value = prefix + "EntryValueOffset";
  return readLayout(library, {{name.c_str(), &_nameOffset}, {value.c_str(), &_valueOffset}});
}

template <typename T>
bool ConstantEntry<T>::valid(const unsigned char* address) {
  return textAt(address, _nameOffset) != nullptr;
}

template <typename T>
const char* ConstantEntry<T>::key() const {
  // Null rather than an empty string marks an empty entry; StructArray::findTableIndex() and
  // hasKey() both handle a null key.
  return address_ != nullptr ? textAt(address_, _nameOffset) : nullptr;
}

template <typename T>
bool ConstantEntry<T>::hasKey(const char* key) const {
  return key != nullptr && equalOrNull(this->key(), key);
}

template <typename T>
T ConstantEntry<T>::value() const {
  // An empty entry also gives 0, which a real constant may equal. Test valid() first where the
  // difference matters, as StructArray::findValue() does.
  return address_ != nullptr ? readAt<T>(address_, _valueOffset) : 0;
}

template <typename T>
std::string ConstantEntry<T>::log() const {
  int64_t value = this->value();
  // The hexadecimal form shows the constant's own width (a 32-bit -1 is 0xffffffff).
  uint64_t bits = sizeof(T) == 4 ? static_cast<uint32_t>(value) : static_cast<uint64_t>(value);
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " = %" PRId64 " (0x%" PRIx64 ")", value, bits);
  return std::string(sizeof(T) == 4 ? "VMInt: " : "VMLong: ") + orNotAvailable(key()) + numbers;
}

// The member bodies are defined in this source file, so other sources can link only against the
// widths instantiated here. A further width would need its own line and its own ENTRY_PREFIX.
template class ConstantEntry<int32_t>;
template class ConstantEntry<int64_t>;

// ------------------------------------------------------------------- types

const char* const TypeEntry::ENTRY_PREFIX = "gHotSpotVMType";
int64_t TypeEntry::_typeNameOffset = -1;
int64_t TypeEntry::_superclassNameOffset = -1;
int64_t TypeEntry::_sizeOffset = -1;
int64_t TypeEntry::_isUnsignedOffset = -1;
int64_t TypeEntry::_isOopTypeOffset = -1;
int64_t TypeEntry::_isIntegerOffset = -1;

TypeEntry::TypeEntry(const unsigned char* address) : address_(valid(address) ? address : nullptr) {}

bool TypeEntry::init(const LibrarySymbols& library) {
  return readLayout(library, {{"gHotSpotVMTypeEntryTypeNameOffset", &_typeNameOffset},
                              {"gHotSpotVMTypeEntrySuperclassNameOffset", &_superclassNameOffset},
                              {"gHotSpotVMTypeEntrySizeOffset", &_sizeOffset},
                              {"gHotSpotVMTypeEntryIsUnsignedOffset", &_isUnsignedOffset},
                              {"gHotSpotVMTypeEntryIsOopTypeOffset", &_isOopTypeOffset},
                              {"gHotSpotVMTypeEntryIsIntegerTypeOffset", &_isIntegerOffset}});
}

bool TypeEntry::valid(const unsigned char* address) {
  return textAt(address, _typeNameOffset) != nullptr;
}

bool TypeEntry::hasKey(const char* key) const {
  return key != nullptr && equalOrNull(name(), key);
}

const char* TypeEntry::name() const {
  // The constructor keeps an address only if its name was readable, so the null case is the empty
  // entry.
  return address_ != nullptr ? textAt(address_, _typeNameOffset) : "";
}

// An empty entry gives 0, so test the entry itself to tell a missing type from one of size 0.
int TypeEntry::size() const {
  return address_ != nullptr ? readAt<int32_t>(address_, _sizeOffset) : 0;
}

const char* TypeEntry::superClassName() const {
  const char* text = address_ != nullptr ? textAt(address_, _superclassNameOffset) : nullptr;
  return text != nullptr ? text : "";
}

bool TypeEntry::isOopType() const {
  return address_ != nullptr && readAt<int32_t>(address_, _isOopTypeOffset) != 0;
}
bool TypeEntry::isUnsigned() const {
  return address_ != nullptr && readAt<int32_t>(address_, _isUnsignedOffset) != 0;
}
bool TypeEntry::isInteger() const {
  return address_ != nullptr && readAt<int32_t>(address_, _isIntegerOffset) != 0;
}

std::string TypeEntry::log() const {
  // Kept raw so that a type without a superclass prints "null". A size of 24 ends the line with
  // "24, 0x18".
  const char* super = address_ != nullptr ? textAt(address_, _superclassNameOffset) : nullptr;
  int size = this->size();
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%d, 0x%x", size, static_cast<unsigned>(size));
  std::string line = "VMType: ";
  line += orNotAvailable(address_ != nullptr ? textAt(address_, _typeNameOffset) : nullptr);
  line += " (";
  line += super != nullptr ? super : "null";
  line += "), ";
  line += isOopType() ? "oop" : "no-oop";
  line += ", ";
  line += isUnsigned() ? "unsigned" : "signed";
  line += ", ";
  line += isInteger() ? "integer" : "no-integer";
  line += ", ";
  line += numbers;
  return line;
}

}  // namespace VM
}  // namespace Zor
