// HotSpot's type tables read out of a JDK's libjvm.so loaded into this
// process without starting a JVM (the tables are initialised data of the
// library). One process per JDK: every JDK's library is called libjvm.so.
// Run as: hotspot_tables_tests --jdk <home> --major <n>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "jvm/JVMDetector.h"
#include "jvm/hotspot/Chassis.h"
#include "jvm/hotspot/JVMBugsFixer.h"
#include "jvm/hotspot/JVMFlags.h"
#include "jvm/hotspot/JVMLibrary.h"
#include "jvm/hotspot/LibrarySymbols.h"
#include "platform/symbols/SharedLibrary.h"

namespace {

// main() fills both values from the command line before RUN_ALL_TESTS(), and the tests only read
// them.
std::string jdkHome;
int jdkMajor = 0;

// Selects the Chassis lookup that resolves() uses. Member and static fields share one lookup but
// must differ in isStatic().
enum Kind { kMember, kStatic, kType, kInt };

// One table name and where it is expected. The type is null for kType and kInt entries, which are
// looked up by name alone.
struct Name {
  Kind kind;
  const char* type;  // the declaring type of a field
  const char* name;
  // The JDKs whose tables lack the name (0 ends the list).
  int missingOn[3];
};

// Every name the layer reads from the tables, with the JDKs that lack it.
// Names of the pre-Java 8 metadata (methodOopDesc, instanceKlass ...) are
// absent from both; the users try another spelling then.
const Name kNames[] = {
    {kMember, "InstanceKlass", "_class_loader_data", {17, 25}},
    {kMember, "InstanceKlass", "_inner_classes", {}},
    {kMember, "InstanceKlass", "_source_debug_extension", {}},
    {kMember, "InstanceKlass", "_reference_type", {}},
    {kMember, "InstanceKlass", "_methods", {}},
    {kMember, "InstanceKlass", "_major_version", {17, 25}},
    {kMember, "InstanceKlass", "_init_thread", {}},
    {kMember, "instanceKlass", "_init_state", {17, 25}},
    {kMember, "instanceKlass", "_init_thread", {17, 25}},
    {kMember, "Klass", "_class_loader_data", {}},
    {kMember, "Klass", "_prototype_header", {25}},
    {kMember, "Klass", "_alloc_count", {17, 25}},
    {kMember, "Klass", "_layout_helper", {}},
    {kStatic, "Universe", "_narrow_oop._base", {17, 25}},
    {kStatic, "Universe", "_narrow_oop._shift", {17, 25}},
    {kStatic, "CompressedOops", "_narrow_oop._base", {25}},
    {kStatic, "CompressedOops", "_narrow_oop._shift", {25}},
    {kStatic, "CompressedOops", "_base", {17}},
    {kStatic, "CompressedOops", "_shift", {17}},
    {kStatic, "java_lang_Class", "_klass_offset", {}},
    {kStatic, "java_lang_Class", "klass_offset", {17, 25}},
    {kMember, "Method", "_i2i_entry", {}},
    {kMember, "Method", "_flags", {25}},
    {kMember, "Method", "_intrinsic_id", {}},
    {kMember, "Method", "_compiled_invocation_count", {17, 25}},
    {kMember, "Method", "_constMethod", {}},
    {kMember, "methodOopDesc", "_constMethod", {17, 25}},
    {kMember, "constMethodOopDesc", "_fingerprint", {17, 25}},
    {kMember, "ConstMethod", "_fingerprint", {}},
    {kMember, "ConstMethod", "_constMethod_size", {}},
    {kMember, "ConstMethod", "_flags", {25}},
    {kMember, "ConstMethod", "_flags._flags", {17}},
    {kMember, "ConstMethod", "_exception_table", {17, 25}},
    {kMember, "oopDesc", "_metadata._klass", {}},
    {kStatic, "Universe", "_the_empty_int_array", {17, 25}},
    {kStatic, "Abstract_VM_Version", "_s_internal_vm_info_string", {}},
    {kType, nullptr, "klassOopDesc", {17, 25}},
    {kType, nullptr, "jint", {}},
    {kType, nullptr, "oop", {}},
    {kType, nullptr, "narrowOop", {}},
    {kType, nullptr, "instanceOopDesc", {}},
    {kType, nullptr, "instanceKlass::ClassState", {17, 25}},
    {kType, nullptr, "u1", {}},
    {kType, nullptr, "u2", {}},
    {kType, nullptr, "juint", {}},
    {kType, nullptr, "Thread*", {}},
    {kType, nullptr, "Array<Method*>*", {17, 25}},
    {kInt, nullptr, "java_lang_Class::hc_klass_offset", {17, 25}},
    {kInt, nullptr, "ConstMethod::_has_exception_table", {25}},
    {kInt, nullptr, "ConstMethod::_has_checked_exceptions", {25}},
    {kInt, nullptr, "ConstMethod::_has_method_parameters", {25}},
    {kInt, nullptr, "ConstMethod::_has_method_annotations", {25}},
    {kInt, nullptr, "ConstMethod::_has_parameter_annotations", {25}},
    {kInt, nullptr, "ConstMethod::_has_default_annotations", {25}},
    {kInt, nullptr, "ConstMethod::_has_type_annotations", {25}},
    {kInt, nullptr, "ConstMethod::_has_generic_signature", {25}},
    {kInt, nullptr, "constMethodOopDesc::_has_exception_table", {17, 25}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_exception_table", {17}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_checked_exceptions", {17}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_method_parameters", {17}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_method_annotations", {17}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_parameter_annotations", {17}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_default_annotations", {17}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_type_annotations", {17}},
    {kInt, nullptr, "ConstMethodFlags::_misc_has_generic_signature", {17}},
};

// The loop looks at all three slots, unused zeros included. A zero can't match because main()
// refuses a major version of 0. For example {25} is stored as {25, 0, 0}, so the name is expected
// on JDK 17 and missing on JDK 25.
bool expectedMissing(const Name& name) {
  for (int major : name.missingOn) {
    if (major == jdkMajor) return true;
  }
  return false;
}

// Tells whether the tables hold the name in the form its kind demands. A field found with the
// wrong static state counts as unresolved.
bool resolves(const Zor::VM::Chassis& chassis, const Name& name) {
  switch (name.kind) {
    case kMember: {
      Zor::VM::FieldEntry field = chassis.field(name.type, name.name);
      // A member has to be reachable in both ways the Chassis offers, through field() and through
      // the chained index operators.
      return field.valid() && !field.isStatic() && chassis[name.type][std::string(name.name)].valid();
    }
    case kStatic: {
      Zor::VM::FieldEntry field = chassis.field(name.type, name.name);
      // A static entry with offset 0 counts as unresolved. Members get no such check, since 0 is a
      // possible offset inside an object.
      return field.valid() && field.isStatic() && field.offset() != 0;
    }
    case kType:
      return chassis.type(name.name).valid();
    case kInt:
      return chassis.constInt(name.name).valid();
  }
  // Reached only by a value outside the four kinds, as each case returns.
  return false;
}

// Builds one Chassis for the whole suite, which every test shares. googletest runs
// SetUpTestSuite() inside RUN_ALL_TESTS(), so main() must have loaded libjvm.so by then, or there
// are no tables to read.
class HotSpotTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chassis_ = new Zor::VM::Chassis(); }
  static Zor::VM::Chassis* chassis_;
};
Zor::VM::Chassis* HotSpotTables::chassis_ = nullptr;

TEST_F(HotSpotTables, AllFourTablesLoad) {
  ASSERT_TRUE(chassis_->initialized()) << chassis_->errorString();
  EXPECT_EQ("", chassis_->errorString());
  // The field count is held between bounds instead of to an exact number, so that one test serves
  // different JDKs.
  EXPECT_GT(chassis_->fields().size(), 500);
  EXPECT_LT(chassis_->fields().size(), 2039);
  EXPECT_GT(chassis_->typeSize("InstanceKlass", 0), 0);
  // A jint is 4 bytes by the JNI definition, so this checks a value read from the tables and not
  // just that an entry exists.
  EXPECT_EQ(4, chassis_->typeSize("jint", 0));
}

TEST_F(HotSpotTables, EveryNameTheLayerAsksForResolvesUnlessListedMissing) {
  ASSERT_TRUE(chassis_->initialized());
  for (const Name& name : kNames) {
    // Type and constant entries have a null declaring type, and building a std::string from null
    // is undefined, hence the test.
    std::string label = std::string(name.type != nullptr ? name.type : "") + " " + name.name;
    // The comparison works in both directions: a name listed as missing that does resolve fails as
    // well. Klass _prototype_header, for instance, must resolve on JDK 17 and must not on JDK 25.
    // An expectation lets one run report every mismatch.
    EXPECT_EQ(!expectedMissing(name), resolves(*chassis_, name)) << label << " on JDK " << jdkMajor;
  }
}

TEST_F(HotSpotTables, RenamedNamesResolveUnderOneSpellingOrAnother) {
  using namespace Zor::VM::HotSpotNames;
  // firstField() takes a list of spellings. The table above shows the need: the narrow oop base in
  // CompressedOops is _narrow_oop._base on JDK 17 and _base on JDK 25.
  EXPECT_TRUE(chassis_->firstField(kNarrowOopBase).isStatic());
  EXPECT_TRUE(chassis_->firstField(kNarrowOopShift).isStatic());
  EXPECT_TRUE(chassis_->firstField(kConstMethod).valid());
  EXPECT_TRUE(chassis_->firstField(kConstMethodSize).valid());
  Zor::VM::FieldEntry flags = chassis_->firstField(kConstMethodFlags);
  ASSERT_TRUE(flags.valid());
  // The width of the flags field changes between JDKs, so code that reads it has to go by the
  // entry's type name and not assume two bytes.
  EXPECT_STREQ(jdkMajor >= 25 ? "u4" : "u2", flags.typeName());
  for (const FlagName* flag :
       {&kHasExceptionTable, &kHasCheckedExceptions, &kHasMethodParameters, &kHasMethodAnnotations,
        &kHasParameterAnnotations, &kHasDefaultAnnotations, &kHasTypeAnnotations, &kHasGenericSignature}) {
    // The constants moved from ConstMethod to ConstMethodFlags between JDK 17 and 25, so each flag
    // is looked up under several names.
    Zor::VM::IntEntry entry = chassis_->firstConstInt(*flag);
    ASSERT_TRUE(entry.valid()) << flag->names[0];
    // Each flag is one bit.
    EXPECT_GT(entry.value(), 0) << entry.log();
    // Clearing the lowest set bit must leave nothing: 4 & 3 is 0, but 6 & 5 is 4. Zero would pass
    // this test too, which is why the value is first required to be positive.
    EXPECT_EQ(0, entry.value() & (entry.value() - 1)) << entry.log();
  }
}

TEST_F(HotSpotTables, VersionTextGivesTheJdkMajorVersion) {
  std::string text = JVMDetector::versionText(*chassis_);
  EXPECT_NE(std::string::npos, text.find("JRE (")) << text;
  // Ties --major to the version the library reports about itself. A wrong argument fails here,
  // which helps to explain mismatches in the name table.
  EXPECT_EQ(jdkMajor, JVMDetector::majorVersion(*chassis_)) << text;
}

TEST_F(HotSpotTables, TheJava8WorkAroundHasNothingToDo) {
  // The results below hold only on a JVM that is not Java 8, so the test stops here on any other
  // footing.
  ASSERT_NE(8, JVMDetector::majorVersion(*chassis_));
  EXPECT_TRUE(JVMBugsFixer::fixIsAliveClosure());
  std::set<std::string> errors;
  // False together with an empty error set means that nothing was applied, not that a fix failed.
  // Callers have to look at errors to tell the two apart.
  EXPECT_FALSE(JVMBugsFixer::fixAll(errors));
  EXPECT_TRUE(errors.empty());
}

TEST_F(HotSpotTables, SymbolReaderFindsTheJvmLibraryNotTheLauncherLibrary) {
  Zor::VM::LibrarySymbols library;
  ASSERT_TRUE(library.init("jvm"));
  // getSymbol() returns a pointer to the symbol's address. Thus *structs is where the variable
  // gHotSpotVMStructs lies, not the table that the variable points to.
  const uint64_t* structs = library.getSymbol("gHotSpotVMStructs");
  ASSERT_NE(nullptr, structs);
  // The symbol's address in the process is the variable the library exports.
  void* handle = dlopen((jdkHome + "/lib/server/libjvm.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only for a library that is already in the process, so this also
  // proves that main() loaded the one under jdkHome.
  ASSERT_NE(nullptr, handle);
  // dlsym() gives the address of the variable as well, so the two numbers can be compared
  // directly.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dlsym(handle, "gHotSpotVMStructs")), *structs);
  // A flag variable the library does not export is read from its file.
  EXPECT_EQ(nullptr, dlsym(handle, "UseTypeSpeculation"));
  // dlsym() sees only the dynamic symbols, and the line above shows the flag is not among them, so
  // finding it here proves the reader goes beyond that table.
  const uint64_t* flag = library.getSymbol("UseTypeSpeculation");
  ASSERT_NE(nullptr, flag);
  // No JVM was started, so no option has been applied and the variable still holds its initial
  // value.
  EXPECT_TRUE(*reinterpret_cast<const bool*>(static_cast<uintptr_t>(*flag)));  // on by default
  // Names of the libraries it depends on are not its own.
  EXPECT_EQ(nullptr, library.getSymbol("malloc"));
  // Gives back only the count this test took. The handle main() opened keeps the library mapped.
  dlclose(handle);

  // The second route to the same symbol: JVMLibrary reports an offset from startAddress(), and
  // their sum must equal the address found by LibrarySymbols.
  JVMLibrary* jvm = JVMLibrary::instance();
  ASSERT_TRUE(jvm->found());
  unsigned long long offset = 0;
  unsigned int size = 0;
  ASSERT_TRUE(jvm->findMethodSymbol("gHotSpotVMStructs", &offset, &size));
  EXPECT_EQ(*structs, reinterpret_cast<uintptr_t>(jvm->startAddress() + offset));
  // The symbol is a pointer variable, so on a 64-bit platform it takes up at least 8 bytes.
  EXPECT_GE(size, 8u);
}

TEST_F(HotSpotTables, TheAgentsRequiredFlagsAreReadFromTheJvm) {
  using Zor::VM::JVMFlags;
  Zor::VM::LibrarySymbols library;
  ASSERT_TRUE(library.init("jvm"));
  // The two flags cover both ways of finding a variable, by an exported symbol and by one present
  // only in the library's file, depending on the JDK.
  for (const char* name : {"UseSharedSpaces", "UseTypeSpeculation"}) {
    SCOPED_TRACE(name);
    const uint64_t* symbol = library.getSymbol(name);
    ASSERT_NE(nullptr, symbol);
    bool* variable = reinterpret_cast<bool*>(static_cast<uintptr_t>(*symbol));
    // The loop below writes to the library's real variable. The value is put back afterwards
    // because other tests in this process read the same flags, such as the one that expects
    // UseTypeSpeculation to be on. The assertions come before the first write, so none of them can
    // return with a changed value.
    const bool original = *variable;
    // What the variable holds at the moment of the call, as the JVM set it
    // from its options.
    for (bool value : {false, true}) {
      *variable = value;
      // Both values are tried, so a result that was fixed or remembered from an earlier call would
      // fail in one of the rounds.
      EXPECT_EQ(JVMFlags::boolFlag(*chassis_, &library, name),
                value ? JVMFlags::Value::On : JVMFlags::Value::Off);
    }
    *variable = original;
  }
  // JDK 17 lists both in its flag table; JDK 25 keeps UseSharedSpaces out of
  // it, as a variable the library exports.
  EXPECT_NE(JVMFlags::boolFlag(*chassis_, nullptr, "UseTypeSpeculation"), JVMFlags::Value::Unknown);
  // Without a symbol reader only the flag table is left to search. The equality checks both sides:
  // the answer must be Unknown from JDK 25 on and a real value before that.
  EXPECT_EQ(JVMFlags::boolFlag(*chassis_, nullptr, "UseSharedSpaces") == JVMFlags::Value::Unknown,
            jdkMajor >= 25);
  void* handle = dlopen((jdkHome + "/lib/server/libjvm.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, handle);
  // The other half of the same rule: where the flag is gone from the table, the library exports
  // the variable, so the symbol route can still read it.
  EXPECT_EQ(dlsym(handle, "UseSharedSpaces") != nullptr, jdkMajor >= 25);
  dlclose(handle);
  // Flags of other types are not read as booleans.
  EXPECT_EQ(JVMFlags::boolFlag(*chassis_, &library, "CompileThreshold"), JVMFlags::Value::Unknown);
}

TEST_F(HotSpotTables, TheJvmLibraryImageIsLookedUpOnce) {
  JVMLibrary* library = JVMLibrary::init();
  // A repeated init() returns the existing object, so callers need not know whether someone else
  // has called it before.
  EXPECT_EQ(library, JVMLibrary::init());
  EXPECT_EQ(library, JVMLibrary::instance());
  // The count covers the whole process and stays at 1 even if an earlier test has already called
  // instance(), so the test does not depend on the order of the suite.
  EXPECT_EQ(1, JVMLibrary::lookups());
  ASSERT_TRUE(library->found());
  ZizoDude::SharedLibrary* image = nullptr;
  ASSERT_TRUE(ZizoDude::SharedLibrary::findLoadedLibrary("jvm", &image));
  // findLoadedLibrary() hands the image over through its out parameter and the caller has to
  // delete it. The smart pointer does so even when a later assertion returns early.
  std::unique_ptr<ZizoDude::SharedLibrary> owned(image);
  // Asking for "jvm" must lead to the server library itself, so the path is checked as well as the
  // successful lookup.
  EXPECT_NE(std::string::npos, image->path.find("/lib/server/libjvm.so")) << image->path;
  // The start is the image's load bias; the lookup records no size.
  EXPECT_EQ(image->base, reinterpret_cast<uintptr_t>(library->startAddress()));
  EXPECT_EQ(library->startAddress(), library->codeAddress());
  // A size of 0 here means unknown, not empty, so it can't serve as a bound for addresses in the
  // library.
  EXPECT_EQ(0u, library->size());
  EXPECT_EQ(0u, library->codeSize());
  unsigned long long plain = 0, prefixed = 0;
  unsigned int plainSize = 0, prefixedSize = 0;
  ASSERT_TRUE(library->findMethodSymbol("gHotSpotVMStructs", &plain, &plainSize));
  ASSERT_TRUE(library->findMethodSymbol("", "gHotSpotVMStructs", &prefixed, &prefixedSize));
  // Both overloads must agree on offset and size, whichever one a caller uses.
  EXPECT_EQ(plain, prefixed);
  EXPECT_EQ(plainSize, prefixedSize);
  // An unknown name is reported by the return value. The output variables are not looked at after
  // such a call.
  EXPECT_FALSE(library->findMethodSymbol("surelyNoSuchSymbolInTheJvm", &plain, &plainSize));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Stopping one short of the end guarantees that argv[i + 1] is an argument, so a trailing --jdk
  // without a value is passed over and then caught by the usage check. InitGoogleTest() has
  // already removed its own flags.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--jdk") == 0) jdkHome = argv[i + 1];
    // atoi() returns 0 for text that is not a number, which the check below treats like a missing
    // option.
    if (std::strcmp(argv[i], "--major") == 0) jdkMajor = std::atoi(argv[i + 1]);
  }
  if (jdkHome.empty() || jdkMajor == 0) {
    std::fprintf(stderr, "usage: %s --jdk <home> --major <n>\n", argv[0]);
    // RUN_ALL_TESTS() returns 0 or 1, so 2 tells a setup problem from a failed test.
    return 2;
  }
  // The launcher's library first, as the java command loads it: the reader
  // must still pick libjvm.so.
  dlopen((jdkHome + "/lib/libjli.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  // This has to succeed before RUN_ALL_TESTS(), as the suite reads its tables from the loaded
  // image. The handle is never closed, which keeps addresses inside the library valid for the
  // whole run and lets the RTLD_NOLOAD lookups in the tests find it.
  if (dlopen((jdkHome + "/lib/server/libjvm.so").c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "cannot load libjvm.so: %s\n", dlerror());
    return 2;
  }
  return RUN_ALL_TESTS();
}
