/*
 * Checks how Chassis finds fields, types and constants by name in the tables that HotSpot exports,
 * without needing a JVM. FakeVMStructs collects rows and offers them as library symbols,
 * LibrarySymbols resolves those symbols, and Chassis loads the tables from it on construction, so
 * rows are added before the Chassis is built. Lookups that fail give invalid entries or default
 * values, and a table that cannot load is reported through initialized() and errorString(). The
 * cases cover key collisions, an index too small for its keys, missing symbols and alternative
 * spellings.
 */
#include <gtest/gtest.h>

#include <string>

#include "jvm/FakeVMStructs.h"
#include "jvm/hotspot/Chassis.h"

namespace {

using ostrel_test::FakeVMStructs;
using Zor::VM::Chassis;
using Zor::VM::FieldEntry;
using Zor::VM::LibrarySymbols;
using Zor::VM::StructArray;

using FieldArray = StructArray<FieldEntry, FieldEntry>;

// Gives the static field below a real address to point at; the tests use the address and not the
// value.
int64_t versionTextVariable = 0;

// A small image of HotSpot's tables: members out of offset order, a static
// field, a repeated member name and a key collision.
void fillTables(FakeVMStructs& tables) {
  tables.member("Klass", "_layout_helper", "jint", 12);
  tables.member("Klass", "_prototype_header", "markWord", 8);
  tables.staticField("Abstract_VM_Version", "_s_internal_vm_info_string", "const char*",
                     &versionTextVariable);
  tables.member("Klass", "_name", "Symbol*", 16);
  tables.member("Klass", "_name", "Symbol*", 24);  // listed twice: the later one wins by name
  tables.member("c", "ab", "u1", 1);
  tables.member("bc", "a", "u2", 2);  // the same key "abc" as the entry above
  tables.type("Klass", "Metadata", 200);
  tables.type("jint", nullptr, 4, false, true, false);
  tables.intConstant("ConstMethod::_has_exception_table", 4);
  // Its value equals the default answer for an absent constant, which lets a test show that the
  // value alone cannot tell the two apart.
  tables.intConstant("minus_one", -1);
  tables.longConstant("markWord::hash_mask", 0x7FFFFFFFull);
}

TEST(VMStructs, HashOfTheEmptyKeyIsTheFinishedStartValue) {
  // 44478 through the three finishing steps.
  EXPECT_EQ(230464365u, FieldArray::hashNameString(""));
  // Bytes count as signed chars: a byte above 0x7F lowers the sum.
  EXPECT_NE(FieldArray::hashNameString("\xC3"), FieldArray::hashNameString("C"));
}

TEST(VMStructs, LooksUpFieldsTypesAndConstantsByName) {
  FakeVMStructs tables;
  fillTables(tables);
  // The fake tables are declared before the library and the chassis, so they are destroyed after
  // both.
  LibrarySymbols library(tables.symbols());
  Chassis chassis(library);
  ASSERT_TRUE(chassis.initialized()) << chassis.errorString();
  EXPECT_EQ("", chassis.errorString());

  FieldEntry layout = chassis.field("Klass", "_layout_helper");
  ASSERT_TRUE(layout.valid());
  // The key is the member name followed directly by the type name, with no separator between them.
  EXPECT_EQ("_layout_helperKlass", layout.key());
  EXPECT_STREQ("jint", layout.typeName());
  EXPECT_STREQ("Klass", layout.className());
  EXPECT_FALSE(layout.isStatic());
  EXPECT_EQ(12, layout.offset());
  // The offset is printed twice, in decimal and in hex: 12 and 0xc.
  EXPECT_EQ("VMField: Klass._layout_helper (jint), member, 12, 0xc", layout.log());

  FieldEntry version = chassis.field("Abstract_VM_Version", "_s_internal_vm_info_string");
  ASSERT_TRUE(version.valid());
  EXPECT_TRUE(version.isStatic());
  // A static field has no place inside an object, so offset() answers the address of the variable
  // itself.
  EXPECT_EQ(reinterpret_cast<intptr_t>(&versionTextVariable), version.offset());

  EXPECT_EQ(4, chassis.constIntValue("ConstMethod::_has_exception_table"));
  EXPECT_EQ("VMInt: ConstMethod::_has_exception_table = 4 (0x4)",
            chassis.constInt("ConstMethod::_has_exception_table").log());
  EXPECT_EQ(0x7FFFFFFF, chassis.constLongValue("markWord::hash_mask"));
  EXPECT_EQ("VMLong: markWord::hash_mask = 2147483647 (0x7fffffff)",
            chassis.constLong("markWord::hash_mask").log());
  // The second argument is returned only for an absent type. Here the type exists, so its size of
  // 200 comes back and not -5.
  EXPECT_EQ(200, chassis.typeSize("Klass", -5));
  // The name in brackets is the supertype, and a null one is printed as "null", as the jint line
  // shows.
  EXPECT_EQ("VMType: Klass (Metadata), no-oop, signed, no-integer, 200, 0xc8", chassis.type("Klass").log());
  EXPECT_EQ("VMType: jint (null), no-oop, signed, integer, 4, 0x4", chassis.type("jint").log());
}

TEST(VMStructs, AbsentNamesGiveInvalidEntriesAndDefaults) {
  FakeVMStructs tables;
  fillTables(tables);
  LibrarySymbols library(tables.symbols());
  Chassis chassis(library);
  ASSERT_TRUE(chassis.initialized());

  FieldEntry missing = chassis.field("Klass", "_no_such_field");
  EXPECT_FALSE(missing.valid());
  EXPECT_STREQ("", missing.name());
  // An offset of 0 is also possible for a real member, so callers need valid() to tell a miss from
  // a field at the start of an object.
  EXPECT_EQ(0, missing.offset());
  EXPECT_FALSE(missing.isStatic());
  EXPECT_EQ("VMField: [N/A].[N/A] (void*), member, 0, 0x0", missing.log());
  // Positions are checked at both ends: -1 and the size itself, one past the last entry, give an
  // invalid entry.
  EXPECT_FALSE(chassis.field(-1).valid());
  EXPECT_FALSE(chassis.field(chassis.fields().size()).valid());
  // An absent constant and a constant whose value is -1 look the same.
  EXPECT_EQ(-1, chassis.constIntValue("no_such_constant"));
  EXPECT_EQ(-1, chassis.constIntValue("minus_one"));
  // The null key is what separates an absent constant from one that really holds -1.
  EXPECT_EQ(nullptr, chassis.constInt("no_such_constant").key());
  EXPECT_EQ(-1, chassis.constLongValue("no_such_constant"));
  EXPECT_EQ(-5, chassis.typeSize("NoSuchType", -5));
  EXPECT_FALSE(chassis.type("NoSuchType").valid());
  EXPECT_FALSE(chassis["NoSuchType"].valid());
  // Classes are answered by reference, and every miss here refers to the one shared invalid
  // object, so its address can be compared.
  EXPECT_EQ(&Zor::VM::Class::invalid, &chassis["NoSuchType"]);
}

TEST(VMStructs, FieldsAndTypeNamesThatConcatenateAlikeShareOneKey) {
  FakeVMStructs tables;
  fillTables(tables);
  LibrarySymbols library(tables.symbols());
  Chassis chassis(library);
  // "ab" of "c" and "a" of "bc" both read "abc": the later entry is found.
  FieldEntry found = chassis.field("c", "ab");
  ASSERT_TRUE(found.valid());
  // The entry belongs to another type than the one asked for. The key cannot show this;
  // className() can.
  EXPECT_STREQ("bc", found.className());
  EXPECT_EQ(2, found.offset());
}

TEST(VMStructs, ClassMembersAreInOffsetOrderWithoutStaticFields) {
  FakeVMStructs tables;
  fillTables(tables);
  LibrarySymbols library(tables.symbols());
  Chassis chassis(library);
  const Zor::VM::Class& klass = chassis["Klass"];
  ASSERT_TRUE(klass.valid());
  // Both rows named _name count, and the table order 12, 8, 16, 24 becomes 8, 12, 16, 24.
  ASSERT_EQ(4u, klass.numMembers());
  const char* expected[] = {"_prototype_header", "_layout_helper", "_name", "_name"};
  int64_t offsets[] = {8, 12, 16, 24};
  for (unsigned long i = 0; i < 4; ++i) {
    EXPECT_STREQ(expected[i], klass[i].name()) << i;
    EXPECT_EQ(offsets[i], klass[i].offset()) << i;
  }
  // An index one past the end gives an invalid entry instead of reading beyond the list.
  EXPECT_FALSE(klass[klass.numMembers()].valid());
  // Positions 2 and 3 both hold _name, but the lookup by name answers the one at 24.
  EXPECT_EQ(24, klass[std::string("_name")].offset());
  EXPECT_FALSE(klass[std::string("_absent")].valid());
  EXPECT_FALSE(chassis["Abstract_VM_Version"].valid());  // only a static field
}

TEST(VMStructs, KeysTheProbingCannotPlaceStayReachableByPosition) {
  FakeVMStructs tables;
  // Each field gets the offset i * 4, so an offset identifies its field and a wrong match by name
  // would be noticed.
  const int count = 2100;  // more distinct keys than the index has slots
  for (int i = 0; i < count; ++i)
    tables.member("Many", "_f" + std::to_string(i), "int", static_cast<uint64_t>(i * 4));
  LibrarySymbols library(tables.symbols());
  Chassis chassis(library);
  ASSERT_TRUE(chassis.initialized());
  // A key that finds no slot does not cost the entry its place in the table: all 2100 are still
  // counted.
  EXPECT_EQ(count, chassis.fields().size());
  int byName = 0;
  for (int i = 0; i < count; ++i) {
    FieldEntry entry = chassis.field("Many", ("_f" + std::to_string(i)).c_str());
    // A miss is allowed here, but a hit must be the right field.
    if (!entry.valid()) continue;
    EXPECT_EQ(i * 4, entry.offset());
    ++byName;
  }
  // Some names must be missing, since there are more keys than slots. The lower bound guards
  // against an index that loses far more than the overflow explains.
  EXPECT_LT(byName, count);
  EXPECT_GT(byName, 1000);
  const Zor::VM::Class& many = chassis["Many"];
  // The member list of a type is complete even where the lookup by name fails, so code that needs
  // every member should walk this list.
  ASSERT_EQ(static_cast<size_t>(count), many.numMembers());
  for (int i = 0; i < count; ++i) ASSERT_EQ(i * 4, many[static_cast<unsigned long>(i)].offset()) << i;
}

// Pairs the symbol that is left out with the error text expected for it.
struct MissingSymbolCase {
  const char* symbol;
  const char* error;
};

class VMStructsMissingSymbol : public ::testing::TestWithParam<MissingSymbolCase> {};

TEST_P(VMStructsMissingSymbol, StopsAtTheFirstTableThatCannotLoad) {
  FakeVMStructs tables;
  fillTables(tables);
  // Passing a name to symbols() leaves that one symbol out, while the rows behind it stay filled
  // in.
  LibrarySymbols library(tables.symbols(GetParam().symbol));
  Chassis chassis(library);
  EXPECT_FALSE(chassis.initialized());
  EXPECT_EQ(GetParam().error, chassis.errorString());
  // The types are loaded last: every failure leaves them empty.
  EXPECT_EQ(-7, chassis.typeSize("Klass", -7));
}

// The message names the table and not the symbol, so leaving out the array, its stride or a column
// offset of the field table gives the same text. The cases go in loading order: fields, ints,
// longs, types.
INSTANTIATE_TEST_SUITE_P(
    Tables, VMStructsMissingSymbol,
    ::testing::Values(
        MissingSymbolCase{"gHotSpotVMStructs", "VMSR: Fields structs could not initialize"},
        MissingSymbolCase{"gHotSpotVMStructEntryArrayStride", "VMSR: Fields structs could not initialize"},
        MissingSymbolCase{"gHotSpotVMStructEntryAddressOffset", "VMSR: Fields structs could not initialize"},
        MissingSymbolCase{"gHotSpotVMIntConstantEntryValueOffset", "VMSR: Ints structs could not initialize"},
        MissingSymbolCase{"gHotSpotVMLongConstants", "VMSR: Longs structs could not initialize"},
        MissingSymbolCase{"gHotSpotVMTypeEntryIsOopTypeOffset", "VMSR: Types structs could not initialize"}));

TEST(VMStructs, WithoutTheLibraryNothingResolves) {
  // The extra parentheses matter: without them this line would declare a function named absent
  // instead of an object.
  Chassis absent((LibrarySymbols()));
  EXPECT_FALSE(absent.initialized());
  // A library that was never found has its own message, distinct from one that is present but
  // lacks the tables, as below.
  EXPECT_EQ("VMSR: Lib not found", absent.errorString());
  EXPECT_FALSE(absent.field("Klass", "_layout_helper").valid());
  EXPECT_EQ(-1, absent.constIntValue("anything"));

  // A library that defines none of the tables.
  Chassis empty(LibrarySymbols(LibrarySymbols::Map{}));
  EXPECT_FALSE(empty.initialized());
  EXPECT_EQ("VMSR: Fields structs could not initialize", empty.errorString());
  EXPECT_FALSE(empty["Klass"].valid());
}

TEST(VMStructs, AlternativeSpellingsAreTriedInOrder) {
  FakeVMStructs tables;
  int64_t base = 0;
  // Only one spelling of the base field is in the tables, so the lookup has to get past any others
  // in the list.
  tables.staticField("CompressedOops", "_base", "address", &base);
  tables.intConstant("ConstMethodFlags::_misc_has_exception_table", 0x40);
  LibrarySymbols library(tables.symbols());
  Chassis chassis(library);
  ASSERT_TRUE(chassis.initialized());
  FieldEntry found = chassis.firstField(Zor::VM::HotSpotNames::kNarrowOopBase);
  EXPECT_EQ(reinterpret_cast<intptr_t>(&base), found.offset());
  // When no spelling in the list exists, the result is an invalid entry, as for a single absent
  // name.
  EXPECT_FALSE(chassis.firstField(Zor::VM::HotSpotNames::kNarrowOopShift).valid());
  EXPECT_EQ(0x40, chassis.firstConstInt(Zor::VM::HotSpotNames::kHasExceptionTable).value());
  EXPECT_FALSE(chassis.firstConstInt(Zor::VM::HotSpotNames::kHasGenericSignature).valid());
}

TEST(VMStructs, LibraryReaderFailsForALibraryThatIsNotLoaded) {
  LibrarySymbols library;
  // A failed init leaves the reader usable but unloaded, and symbol queries then answer null.
  EXPECT_FALSE(library.init("no-such-library-here"));
  EXPECT_FALSE(library.loaded());
  EXPECT_EQ(nullptr, library.getSymbol("gHotSpotVMStructs"));
}

}  // namespace
