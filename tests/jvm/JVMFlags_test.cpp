// The JVM's boolean flags read from a HotSpot-shaped flag table and from
// library symbols built in test memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jvm/FakeVMStructs.h"
#include "jvm/hotspot/Chassis.h"
#include "jvm/hotspot/JVMFlags.h"

namespace {

using ostrel_test::FakeVMStructs;
using Zor::VM::Chassis;
using Zor::VM::JVMFlags;
using Zor::VM::LibrarySymbols;
using Value = JVMFlags::Value;

// One flag as JDK 16 and later keep it: the type is an index into JVMFlag's
// type list, 0 for bool, 3 for intx.
struct IndexedFlag {
  void* addr;
  const char* name;
  int32_t flags;
  int32_t type;
};

// One flag as earlier JDKs keep it: the type's name as text.
struct NamedTypeFlag {
  const char* type;
  const char* name;
  void* addr;
  uintptr_t flags;
};

// The flag table's entries in the type tables: the table, its length and the
// members of one entry.
template <typename Entry>
void describeFlagTable(FakeVMStructs& tables, Entry** table, uint64_t* count, const char* typeString,
                       size_t typeOffset) {
  tables.staticField("JVMFlag", "flags", "JVMFlag*", table);
  tables.staticField("JVMFlag", "numFlags", "size_t", count);
  tables.member("JVMFlag", "_type", typeString, typeOffset);
  tables.member("JVMFlag", "_name", "const char*", offsetof(Entry, name));
  tables.member("JVMFlag", "_addr", nullptr, offsetof(Entry, addr));  // HotSpot lists it unchecked, untyped
  tables.type("JVMFlag", nullptr, sizeof(Entry));
}

class JVMFlagTable : public ::testing::Test {
 protected:
  bool sharing = true;
  bool speculation = false;
  int64_t threshold = 10000;
  bool exportedOnly = false;
  std::vector<IndexedFlag> entries = {{&sharing, "UseSharedSpaces", 0, 0},
                                      {&threshold, "CompileThreshold", 0, 3},
                                      {&speculation, "UseTypeSpeculation", 0, 0},
                                      {nullptr, "FlagWithoutVariable", 0, 0}};
  IndexedFlag* table = entries.data();
  uint64_t count = entries.size();
};

TEST_F(JVMFlagTable, BooleanFlagsReadTheirVariables) {
  FakeVMStructs tables;
  describeFlagTable(tables, &table, &count, "int", offsetof(IndexedFlag, type));
  LibrarySymbols::Map symbols = tables.symbols();
  symbols["ExportedOnly"] = reinterpret_cast<uintptr_t>(&exportedOnly);
  // A listed flag of another type is not read through its symbol either.
  symbols["CompileThreshold"] = reinterpret_cast<uintptr_t>(&threshold);
  LibrarySymbols library(symbols);
  Chassis chassis(library);
  ASSERT_TRUE(chassis.initialized()) << chassis.errorString();

  struct Case {
    const char* name;
    Value expected;
  };
  for (const Case& c : {Case{"UseSharedSpaces", Value::On}, Case{"UseTypeSpeculation", Value::Off},
                        Case{"CompileThreshold", Value::Unknown},     // not a boolean
                        Case{"FlagWithoutVariable", Value::Unknown},  // no address to read
                        Case{"UseShared", Value::Unknown},            // names match whole
                        Case{"ExportedOnly", Value::Off},             // not in the table: the symbol
                        Case{"NoSuchFlag", Value::Unknown}}) {
    EXPECT_EQ(JVMFlags::boolFlag(chassis, &library, c.name), c.expected) << c.name;
  }
  // The variables are read at each call: what the JVM holds now.
  sharing = false;
  exportedOnly = true;
  EXPECT_EQ(JVMFlags::boolFlag(chassis, &library, "UseSharedSpaces"), Value::Off);
  EXPECT_EQ(JVMFlags::boolFlag(chassis, &library, "ExportedOnly"), Value::On);
  // Without the library's symbols only the table answers.
  EXPECT_EQ(JVMFlags::boolFlag(chassis, nullptr, "ExportedOnly"), Value::Unknown);
  EXPECT_EQ(JVMFlags::boolFlag(chassis, nullptr, "UseSharedSpaces"), Value::Off);
}

TEST_F(JVMFlagTable, TypeNamedAsTextInOlderTables) {
  bool on = true;
  uint64_t limit = 5;
  // The last entry has no name: older tables end so and count it.
  NamedTypeFlag older[] = {{"bool", "UseSharedSpaces", &on, 0},
                           {"uintx", "TypeProfileLevel", &limit, 0},
                           {nullptr, nullptr, nullptr, 0}};
  NamedTypeFlag* olderTable = older;
  uint64_t olderCount = 3;
  FakeVMStructs tables;
  describeFlagTable(tables, &olderTable, &olderCount, "const char*", offsetof(NamedTypeFlag, type));
  LibrarySymbols library(tables.symbols());
  Chassis chassis(library);
  ASSERT_TRUE(chassis.initialized()) << chassis.errorString();
  EXPECT_EQ(JVMFlags::boolFlag(chassis, &library, "UseSharedSpaces"), Value::On);
  EXPECT_EQ(JVMFlags::boolFlag(chassis, &library, "TypeProfileLevel"), Value::Unknown);
  EXPECT_EQ(JVMFlags::boolFlag(chassis, &library, "Absent"), Value::Unknown);
}

TEST_F(JVMFlagTable, UnreadableTablesLeaveTheFlagUnknown) {
  struct Case {
    const char* name;
    bool describe;           // the flag table's entries are in the type tables
    const char* typeString;  // the type member's type
    uint64_t count;
    bool nullTable;
  };
  for (const Case& c : {Case{"no flag table", false, "int", 4, false},
                        Case{"unknown type member", true, "FlagType", 4, false},
                        Case{"implausible length", true, "int", JVMFlags::kMaxFlags + 1, false},
                        Case{"table not set", true, "int", 4, true}}) {
    SCOPED_TRACE(c.name);
    FakeVMStructs tables;
    tables.type("Klass", nullptr, 200);
    IndexedFlag* shown = c.nullTable ? nullptr : table;
    uint64_t shownCount = c.count;
    if (c.describe) describeFlagTable(tables, &shown, &shownCount, c.typeString, offsetof(IndexedFlag, type));
    LibrarySymbols library(tables.symbols());
    Chassis chassis(library);
    ASSERT_TRUE(chassis.initialized()) << chassis.errorString();
    EXPECT_EQ(JVMFlags::boolFlag(chassis, &library, "UseSharedSpaces"), Value::Unknown);
  }
  // Tables that did not load at all (no JVM library in the process).
  LibrarySymbols none;
  Chassis unloaded(none);
  EXPECT_FALSE(unloaded.initialized());
  EXPECT_EQ(JVMFlags::boolFlag(unloaded, nullptr, "UseSharedSpaces"), Value::Unknown);
}

}  // namespace
