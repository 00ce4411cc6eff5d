#include "jvm/hotspot/JVMFlags.h"

#include <cstring>

#include "jvm/VMInstance.h"
#include "jvm/hotspot/Chassis.h"
#include "jvm/hotspot/LibrarySymbols.h"

namespace Zor {
namespace VM {

namespace {

template <typename T>
T readJvmMemory(uintptr_t address) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

// Whether the flag entry at `entry` is a boolean. JDK 16 and later keep the
// type as an int, the index into JVMFlag's type list, whose first entry is
// bool; earlier JDKs keep the type's name as text.
bool isBooleanEntry(uintptr_t entry, const FieldEntry& type) {
  const char* typeName = type.typeName();
  if (typeName == nullptr) return false;
  if (std::strcmp(typeName, "int") == 0) return readJvmMemory<int32_t>(entry + type.offset()) == 0;
  if (std::strcmp(typeName, "const char*") == 0) {
    const char* text = readJvmMemory<const char*>(entry + type.offset());
    return text != nullptr && std::strcmp(text, "bool") == 0;
  }
  return false;
}

JVMFlags::Value flagVariableValue(uintptr_t address) {
  if (address == 0) return JVMFlags::Value::Unknown;
  // Read as a byte: any value but 0 is on, and no invalid bool is ever formed.
  return readJvmMemory<uint8_t>(address) != 0 ? JVMFlags::Value::On : JVMFlags::Value::Off;
}

}  // namespace

JVMFlags::Value JVMFlags::boolFlag(const char* name) {
  const Chassis& chassis = Instance::inst()->chassis();
  bool listed = false;
  Value value = fromFlagTable(chassis, name, &listed);
  if (listed) return value;
  LibrarySymbols library;
  if (!library.init("jvm")) return Value::Unknown;
  return fromSymbol(library, name);
}

JVMFlags::Value JVMFlags::boolFlag(const Chassis& chassis, const LibrarySymbols* library, const char* name) {
  bool listed = false;
  Value value = fromFlagTable(chassis, name, &listed);
  // A flag the table lists but cannot read as a boolean is not looked for
  // elsewhere: its symbol would name the same variable of another type.
  if (!listed && library != nullptr) value = fromSymbol(*library, name);
  return value;
}

JVMFlags::Value JVMFlags::fromFlagTable(const Chassis& chassis, const char* name, bool* listed) {
  *listed = false;
  if (name == nullptr || !chassis.initialized()) return Value::Unknown;
  const FieldEntry flags = chassis.field("JVMFlag", "flags");
  const FieldEntry count = chassis.field("JVMFlag", "numFlags");
  const Class& flag = chassis["JVMFlag"];
  const FieldEntry nameField = flag["_name"];
  const FieldEntry addressField = flag["_addr"];
  const FieldEntry typeField = flag["_type"];
  const int entrySize = chassis.typeSize("JVMFlag", 0);
  if (!flags.valid() || !flags.isStatic() || flags.offset() == 0 || !count.valid() || !count.isStatic() ||
      count.offset() == 0 || !nameField.valid() || !addressField.valid() || !typeField.valid() ||
      entrySize <= 0) {
    return Value::Unknown;
  }
  const uintptr_t table = readJvmMemory<uintptr_t>(static_cast<uintptr_t>(flags.offset()));
  const uint64_t entries = readJvmMemory<uint64_t>(static_cast<uintptr_t>(count.offset()));
  if (table == 0 || entries > kMaxFlags) return Value::Unknown;
  for (uint64_t i = 0; i < entries; ++i) {
    const uintptr_t entry = table + i * static_cast<uint64_t>(entrySize);
    // Older tables end with an entry without a name, counted in numFlags.
    const char* flagName = readJvmMemory<const char*>(entry + nameField.offset());
    if (flagName == nullptr || std::strcmp(flagName, name) != 0) continue;
    *listed = true;
    if (!isBooleanEntry(entry, typeField)) return Value::Unknown;
    return flagVariableValue(readJvmMemory<uintptr_t>(entry + addressField.offset()));
  }
  return Value::Unknown;
}

JVMFlags::Value JVMFlags::fromSymbol(const LibrarySymbols& library, const char* name) {
  if (name == nullptr) return Value::Unknown;
  const uint64_t* address = library.getSymbol(name);
  return address == nullptr ? Value::Unknown : flagVariableValue(static_cast<uintptr_t>(*address));
}

}  // namespace VM
}  // namespace Zor
