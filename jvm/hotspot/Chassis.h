#pragma once

// The reader of HotSpot's exported type tables (fields, types, int and long
// constants). Built once when the agent library loads; afterwards every
// look-up reads immutable data and needs no lock. An absent name is never an
// error: look-ups give invalid handles, -1 or the caller's default.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "jvm/hotspot/HotSpotNames.h"
#include "jvm/hotspot/LibrarySymbols.h"
#include "jvm/hotspot/StructArray.h"
#include "jvm/hotspot/VMStructEntries.h"

namespace Zor {
namespace VM {

using FieldTable = StructArray<FieldEntry, FieldEntry>;

// The non-static fields of one HotSpot type, in offset order.
class Class {
 public:
  static const Class invalid;

  Class() = default;
  explicit Class(const FieldTable* table) : table_(table) {}
  Class(const Class& other) = default;

  void addMember(const char* name, int offset, int position);
  // Sorts the members by offset, then by table position.
  void finalize();
  size_t numMembers() const { return members_.size(); }
  // The member called `name` (the later one when a type lists it twice).
  FieldEntry operator[](const std::string& name) const;
  // The i-th member in offset order.
  FieldEntry operator[](unsigned long i) const;
  bool valid() const { return !members_.empty(); }

 private:
  // Members resolve against the table they were read from.
  const FieldTable* table_ = nullptr;
  std::vector<uint32_t> members_;  // offset << 16 | table position
  std::map<std::string, int> byName_;
};

class Chassis {
 public:
  // Reads the tables of the loaded JVM library.
  Chassis();
  // Reads the tables through symbols that are already known.
  explicit Chassis(const LibrarySymbols& library);
  Chassis(const Chassis&) = delete;
  Chassis& operator=(const Chassis&) = delete;

  bool initialized() const { return initialized_; }
  const std::string& errorString() const { return error_; }

  FieldEntry field(const char* type, const char* field) const;
  FieldEntry field(int position) const { return fields_.get(position); }
  IntEntry constInt(const char* name) const { return ints_.find(name); }
  int constIntValue(const char* name) const { return ints_.findValue(name, -1); }
  LongEntry constLong(const char* name) const { return longs_.find(name); }
  long long constLongValue(const char* name) const { return longs_.findValue(name, -1); }
  TypeEntry type(const char* name) const { return types_.find(name); }
  int typeSize(const char* name, int fallback) const { return types_.findValue(name, fallback); }
  const Class& operator[](const char* type) const;

  // The first of several spellings of one field or flag constant that the
  // tables list (HotSpot renamed some between versions); invalid when none is.
  template <size_t N>
  FieldEntry firstField(const HotSpotNames::FieldName (&names)[N]) const {
    for (const HotSpotNames::FieldName& name : names) {
      FieldEntry entry = field(name.type, name.field);
      if (entry.valid()) return entry;
    }
    return FieldEntry();
  }
  IntEntry firstConstInt(const HotSpotNames::FlagName& names) const;

  const FieldTable& fields() const { return fields_; }

 private:
  void initStructures(const LibrarySymbols* library);
  bool load(const LibrarySymbols& library);

  FieldTable fields_;
  StructArray<IntEntry, int> ints_;
  StructArray<LongEntry, long long> longs_;
  StructArray<TypeEntry, int> types_;
  bool initialized_ = false;
  std::map<std::string, Class> classes_;
  std::string error_;
};

}  // namespace VM
}  // namespace Zor
