/*
 * Assembles short runs of x86-64 code in a static buffer and lets JVMIsAliveBugScanner search them
 * for the addresses and sizes of two flag variables. A construct is a marker instruction, a test
 * of the use flag, a call and a store into the profile level. The Code builder appends these
 * instructions with displacements to variables of this binary, so the addresses found can be
 * compared with the real ones. The parameterized test varies the instruction forms, and the log
 * tests cover failed, repeated, conflicting and markerless code. The last test checks JVMBugsFixer
 * in a process without a JVM library.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "LogLines.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/JVMBugsFixer.h"
#include "jvm/hotspot/JVMIsAliveBugScanner.h"

namespace {

// The flag variables the synthetic code refers to. They and the code live in
// this binary's data, within the reach of 32-bit RIP-relative displacements.
unsigned char useFlag = 1;
unsigned char otherUseFlag = 1;
int32_t profileLevel = 111;
// These pointers serve the forms that load an address from memory: the code refers to the pointer,
// and the scanner has to read it to arrive at the flag.
unsigned char* usePointer = &useFlag;
int32_t* profilePointer = &profileLevel;
alignas(16) unsigned char codeArea[1024];

// Writes x86-64 instructions into codeArea.
class Code {
 public:
  // Filling the whole buffer with nops (0x90) removes the code of the previous test and lets
  // nops() merely advance the size. All builders share codeArea, so only one can be in use at a
  // time.
  Code() { std::memset(codeArea, 0x90, sizeof codeArea); }

  // The four bytes after the opcode are the constant in little-endian order: F8 24 01 00 is
  // 0x000124F8, which is 75000.
  Code& marker() { return put({0xB8, 0xF8, 0x24, 0x01, 0x00}); }                      // mov $75000,%eax
  Code& cmpByteRip(const void* target) { return rip({0x80, 0x3D}, target, {0x00}); }  // cmpb $0,x(%rip)
  Code& leaRaxRip(const void* target) { return rip({0x48, 0x8D, 0x05}, target); }
  Code& movRaxRip(const void* target) { return rip({0x48, 0x8B, 0x05}, target); }
  Code& movRcxRip(const void* target) { return rip({0x48, 0x8B, 0x0D}, target); }
  Code& movzxEaxRip(const void* target) { return rip({0x0F, 0xB6, 0x05}, target); }
  Code& cmpByteAtRaxZero() { return put({0x80, 0x38, 0x00}); }
  Code& testAlAl() { return put({0x84, 0xC0}); }
  // With displacement zero the jump target is the next instruction, so the taken and the untaken
  // branch continue at the same place.
  Code& je() { return put({0x74, 0x00}); }
  Code& jne() { return put({0x75, 0x00}); }
  // The distance counts from the end of this two-byte instruction.
  Code& jmpForward(unsigned char distance) { return put({0xEB, distance}); }
  Code& call() { return put({0xE8, 0x00, 0x00, 0x00, 0x00}); }
  Code& storeEaxRip(const void* target) { return rip({0x89, 0x05}, target); }
  Code& storeAlRip(const void* target) { return rip({0x88, 0x05}, target); }
  Code& storeZeroLongAtRcx() { return put({0xC7, 0x01, 0x00, 0x00, 0x00, 0x00}); }
  Code& storeZeroByteAtRcx() { return put({0xC6, 0x01, 0x00}); }
  Code& nops(int n) {
    size_ += n;
    return *this;
  }

  // A whole construct: the marker, the test of the use flag, the call and the
  // store into the profile level.
  Code& construct(const void* use, const void* profile) {
    // The lengths are 5 + 7 + 2 + 5 + 6 = 25 bytes; the jump distance in the resume test depends
    // on this sum.
    return marker().cmpByteRip(use).je().call().storeEaxRip(profile);
  }

  int size() const { return static_cast<int>(size_); }

 private:
  Code& put(std::initializer_list<unsigned char> bytes) {
    for (unsigned char b : bytes) codeArea[size_++] = b;
    return *this;
  }
  Code& rip(std::initializer_list<unsigned char> head, const void* target,
            std::initializer_list<unsigned char> tail = {}) {
    // RIP-relative displacements count from the end of the whole instruction, so an immediate
    // after the displacement belongs to the length: cmpb has 2 + 4 + 1 = 7 bytes. Leaving out the
    // tail would put its target one byte off.
    size_t end = size_ + head.size() + 4 + tail.size();
    int64_t distance = reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(codeArea + end);
    int32_t disp = static_cast<int32_t>(distance);
    // Fails when the distance does not survive the narrowing to 32 bits, as the instruction would
    // then point elsewhere.
    EXPECT_EQ(distance, disp) << "target out of reach";
    put(head);
    std::memcpy(codeArea + size_, &disp, 4);
    size_ += 4;
    return put(tail);
  }

  size_t size_ = 0;
};

// One instruction sequence with the flag addresses the scanner must report. profileSize is the
// width of the store: 4 for a 32-bit store, 1 for a byte.
struct ScanCase {
  const char* label;
  std::function<void(Code&)> build;
  const void* use;
  const void* profile;
  unsigned profileSize;
};

class IsAliveScanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(IsAliveScanner, FindsBothFlagsInOneConstruct) {
  Code code;
  GetParam().build(code);
  code.nops(20);
  JVMIsAliveBugScanner scanner(false);
  EXPECT_FALSE(scanner(codeArea, code.size())) << "both found: no further section";
  EXPECT_EQ(GetParam().use, static_cast<const void*>(scanner.useTypeSpeculationAddress()));
  EXPECT_EQ(1u, scanner.useTypeSpeculationSize());
  EXPECT_EQ(GetParam().profile, static_cast<const void*>(scanner.typeProfileLevelAddress()));
  EXPECT_EQ(GetParam().profileSize, scanner.typeProfileLevelSize());
}

INSTANTIATE_TEST_SUITE_P(
    Constructs, IsAliveScanner,
    ::testing::Values(ScanCase{"CompareRipByteAndStoreRegister",
                               [](Code& c) { c.construct(&useFlag, &profileLevel); }, &useFlag, &profileLevel,
                               4},
                      ScanCase{"CompareThroughLeaAndStoreByte",
                               [](Code& c) {
                                 // Here lea puts the flag's address itself into rax and the
                                 // comparison goes through the register; the branch is jne, so
                                 // both senses of the test must be accepted.
                                 c.marker().leaRaxRip(&useFlag).cmpByteAtRaxZero().jne().call().storeAlRip(
                                     &profileLevel);
                               },
                               &useFlag, &profileLevel, 1},
                      ScanCase{"CompareThroughLoadedPointerAndStoreZeroThroughPointer",
                               [](Code& c) {
                                 // Unlike lea, this mov loads the contents of usePointer, so the
                                 // flag is one step further away than the address in the
                                 // instruction.
                                 c.marker().movRaxRip(&usePointer).cmpByteAtRaxZero().je().call();
                                 c.movRcxRip(&profilePointer).storeZeroLongAtRcx();
                               },
                               &useFlag, &profileLevel, 4},
                      ScanCase{"TestOfLoadedByte",
                               [](Code& c) {
                                 // The flag's value is loaded and tested in the register, so the
                                 // address has to come from the load, not from the test.
                                 c.marker().movzxEaxRip(&useFlag).testAlAl().je().call();
                                 c.movRcxRip(&profilePointer).storeZeroByteAtRcx();
                               },
                               &useFlag, &profileLevel, 1}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.label); });

class IsAliveScannerLog : public ::testing::Test {
 protected:
  void SetUp() override { Zor::VM::Instance::inst()->registerLogCallback(&log); }
  void TearDown() override { Zor::VM::Instance::inst()->registerLogCallback(nullptr); }
  ostrel_test::LogLines log;
};

TEST_F(IsAliveScannerLog, AFailedAnalysisResumesRightAfterItsMarker) {
  Code code;
  // The first analysis jumps into 25 nops and gives up after 20 instructions;
  // walking on from its marker finds the second construct.
  code.marker().jmpForward(27);
  code.construct(&useFlag, &profileLevel);  // 25 bytes
  // Marker and jump end at offset 7, so the distance of 27 leads to offset 34: past the 25-byte
  // construct and the first two nops, into the other 25.
  code.nops(2).nops(25);
  JVMIsAliveBugScanner scanner(false);
  scanner(codeArea, code.size());
  EXPECT_EQ(&useFlag, scanner.useTypeSpeculationAddress());
  EXPECT_EQ(static_cast<void*>(&profileLevel), scanner.typeProfileLevelAddress());
  ASSERT_EQ(2u, log.lines.size());
  EXPECT_EQ("E0 IAC Failed: Could not find the proper constructs.", log.lines[0]);
  // The version line; this process has no JVM library.
  EXPECT_EQ("E0 Can't find the field: Abstract_VM_Version._s_internal_vm_info_string", log.lines[1]);
}

TEST_F(IsAliveScannerLog, TwoConstructsWithOneAddressGiveOneCandidate) {
  Code code;
  // Candidates are told apart by address, so finding the same one twice is no conflict and logs
  // nothing.
  code.construct(&useFlag, &profileLevel).construct(&useFlag, &profileLevel).nops(20);
  JVMIsAliveBugScanner scanner(false);
  scanner(codeArea, code.size());
  EXPECT_EQ(&useFlag, scanner.useTypeSpeculationAddress());
  EXPECT_TRUE(log.lines.empty());
}

// The two flags are judged separately: the use flag has two candidates and is given up, while both
// constructs agree on the profile level, which is still reported.
TEST_F(IsAliveScannerLog, TwoConstructsWithDifferentAddressesGiveNone) {
  Code code;
  code.construct(&useFlag, &profileLevel).construct(&otherUseFlag, &profileLevel).nops(20);
  JVMIsAliveBugScanner scanner(false);
  scanner(codeArea, code.size());
  EXPECT_EQ(nullptr, scanner.useTypeSpeculationAddress());
  EXPECT_EQ(static_cast<void*>(&profileLevel), scanner.typeProfileLevelAddress());
  // The message lists the addresses in ascending order. Which variable lies lower is up to the
  // linker, so the sorted set supplies the order.
  std::set<uint64_t> both = {reinterpret_cast<uintptr_t>(&useFlag),
                             reinterpret_cast<uintptr_t>(&otherUseFlag)};
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "E0 IAC Failed: Too many \"use\" offsets found: 0x%" PRIx64 " 0x%" PRIx64, *both.begin(),
                *both.rbegin());
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(expected, log.lines[0]);
}

TEST_F(IsAliveScannerLog, CodeWithoutMarkersFindsNothing) {
  Code code;
  code.cmpByteRip(&useFlag).je().call().storeEaxRip(&profileLevel).nops(4);
  JVMIsAliveBugScanner scanner(false);
  // True asks for the next section, the opposite of the false returned once both flags are found.
  EXPECT_TRUE(scanner(codeArea, code.size()));
  EXPECT_EQ(nullptr, scanner.useTypeSpeculationAddress());
  EXPECT_EQ(nullptr, scanner.typeProfileLevelAddress());
  EXPECT_EQ(0u, scanner.typeProfileLevelSize());
  EXPECT_TRUE(log.lines.empty());
}

TEST(JVMBugsFixer, NothingToDoWhenTheJavaVersionIsNotEight) {
  // No JVM library here: the version is unknown, which is not Java 8.
  std::set<std::string> errors;
  EXPECT_FALSE(JVMBugsFixer::fixAll(errors));
  EXPECT_TRUE(errors.empty());
  unsigned char bytes[4] = {1, 2, 3, 4};
  // Clears exactly the two middle bytes; the 1 and the 4 around them show that neither end is
  // overrun.
  JVMBugsFixer::disableMemory(bytes + 1, 2);
  EXPECT_EQ(0, std::memcmp(bytes, "\x01\x00\x00\x04", 4));
  // A null address must be accepted without a write.
  JVMBugsFixer::disableMemory(nullptr, 2);
  EXPECT_FALSE(JVMBugsFixer::disableSymbol("UseTypeSpeculation"));
}

}  // namespace
