/*
 * Collects rows for four tables (struct fields, types, int constants, long constants) and turns
 * them into a map from symbol name to address, in the way a JVM library exports them. A test adds
 * its rows first, their texts being copied into storage the object owns, and then calls symbols(),
 * which closes each table with an empty row and publishes its address, row stride and column
 * offsets. The map holds bare addresses into the object's own containers, so the object must
 * outlive the map's use. Rows added after symbols() may move a table away from its published
 * address.
 */
#pragma once

// HotSpot-shaped type tables built in test memory, with the symbols that
// publish them, so the tables' reader can be run without a JVM library.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "jvm/hotspot/LibrarySymbols.h"

namespace ostrel_test {

class FakeVMStructs {
 public:
  // The entry layouts HotSpot uses (vmStructs.hpp).
  struct Field {
    const char* typeName;
    const char* fieldName;
    const char* typeString;
    int32_t isStatic;
    uint64_t offset;
    void* address;
  };
  struct Type {
    const char* typeName;
    const char* superclassName;
    int32_t isOopType;
    int32_t isIntegerType;
    int32_t isUnsigned;
    uint64_t size;
  };
  struct Int {
    const char* name;
    int32_t value;
  };
  struct Long {
    const char* name;
    uint64_t value;
  };

  // Texts live as long as the tables.
  const char* text(const std::string& value) { return texts_.emplace_back(value).c_str(); }

  // An instance field: isStatic is 0, the offset counts and the address is null. A null typeString
  // is kept as a null pointer, so a row without a type text can be built too.
  void member(const std::string& type, const std::string& field, const char* typeString, uint64_t offset) {
    fields.push_back(Field{text(type), text(field), typeString != nullptr ? text(typeString) : nullptr, 0,
                           offset, nullptr});
  }
  // The reverse of member(): isStatic is 1, the address counts and the offset is 0.
  void staticField(const std::string& type, const std::string& field, const char* typeString, void* address) {
    fields.push_back(
        Field{text(type), text(field), typeString != nullptr ? text(typeString) : nullptr, 1, 0, address});
  }
  void type(const std::string& name, const char* super, uint64_t size, bool oop = false, bool integer = false,
            bool isUnsigned = false) {
    types.push_back(
        Type{text(name), super != nullptr ? text(super) : nullptr, oop, integer, isUnsigned, size});
  }
  void intConstant(const std::string& name, int32_t value) { ints.push_back(Int{text(name), value}); }
  void longConstant(const std::string& name, uint64_t value) { longs.push_back(Long{text(name), value}); }

  // The symbols of the tables; `without` names one symbol to leave out.
  Zor::VM::LibrarySymbols::Map symbols(const std::string& without = "");

  // Public, so rows can also be edited by hand, as long as that happens before symbols() takes the
  // addresses.
  std::vector<Field> fields;
  std::vector<Type> types;
  std::vector<Int> ints;
  std::vector<Long> longs;

 private:
  template <typename T>
  void table(Zor::VM::LibrarySymbols::Map& map, const std::string& prefix, std::vector<T>& entries);
  void variable(Zor::VM::LibrarySymbols::Map& map, const std::string& name, int64_t value);

  // Deques, because growing one at its end leaves the existing elements where they are. In a
  // vector, growth would move the strings and the variables, and the pointers already handed out
  // would dangle.
  std::deque<std::string> texts_;
  std::deque<int64_t> variables_;
  std::deque<const void*> tablePointers_;
};

template <typename T>
void FakeVMStructs::table(Zor::VM::LibrarySymbols::Map& map, const std::string& prefix,
                          std::vector<T>& entries) {
  entries.push_back(T{});  // the end marker: null names
  // Taken after the end marker went in, since that push_back may have moved the rows.
  tablePointers_.push_back(entries.data());
  // The symbol is the address of a pointer variable, not of the first row, so a reader must
  // dereference once more to reach the table. The plural is made here: "gHotSpotVMType" becomes
  // "gHotSpotVMTypes".
  map[prefix + "s"] = reinterpret_cast<uintptr_t>(&tablePointers_.back());
  variable(map, prefix + "EntryArrayStride", sizeof(T));
}

inline void FakeVMStructs::variable(Zor::VM::LibrarySymbols::Map& map, const std::string& name,
                                    int64_t value) {
  variables_.push_back(value);
  map[name] = reinterpret_cast<uintptr_t>(&variables_.back());
}

inline Zor::VM::LibrarySymbols::Map FakeVMStructs::symbols(const std::string& without) {
  Zor::VM::LibrarySymbols::Map map;
  table(map, "gHotSpotVMStruct", fields);
  variable(map, "gHotSpotVMStructEntryTypeNameOffset", offsetof(Field, typeName));
  variable(map, "gHotSpotVMStructEntryFieldNameOffset", offsetof(Field, fieldName));
  variable(map, "gHotSpotVMStructEntryTypeStringOffset", offsetof(Field, typeString));
  variable(map, "gHotSpotVMStructEntryIsStaticOffset", offsetof(Field, isStatic));
  variable(map, "gHotSpotVMStructEntryOffsetOffset", offsetof(Field, offset));
  variable(map, "gHotSpotVMStructEntryAddressOffset", offsetof(Field, address));
  table(map, "gHotSpotVMType", types);
  variable(map, "gHotSpotVMTypeEntryTypeNameOffset", offsetof(Type, typeName));
  variable(map, "gHotSpotVMTypeEntrySuperclassNameOffset", offsetof(Type, superclassName));
  variable(map, "gHotSpotVMTypeEntrySizeOffset", offsetof(Type, size));
  variable(map, "gHotSpotVMTypeEntryIsUnsignedOffset", offsetof(Type, isUnsigned));
  variable(map, "gHotSpotVMTypeEntryIsOopTypeOffset", offsetof(Type, isOopType));
  variable(map, "gHotSpotVMTypeEntryIsIntegerTypeOffset", offsetof(Type, isIntegerType));
  table(map, "gHotSpotVMIntConstant", ints);
  variable(map, "gHotSpotVMIntConstantEntryNameOffset", offsetof(Int, name));
  variable(map, "gHotSpotVMIntConstantEntryValueOffset", offsetof(Int, value));
  table(map, "gHotSpotVMLongConstant", longs);
  variable(map, "gHotSpotVMLongConstantEntryNameOffset", offsetof(Long, name));
  variable(map, "gHotSpotVMLongConstantEntryValueOffset", offsetof(Long, value));
  // Removed at the end, so any symbol set above can be left out, whichever helper wrote it.
  map.erase(without);
  return map;
}

}  // namespace ostrel_test
