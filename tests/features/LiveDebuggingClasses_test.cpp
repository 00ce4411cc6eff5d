// The per-breakpoint classes, byte for byte: each file is compared with one
// assembled here from the class-file layout (pool order, members, the code
// of h), and the worked example's offsets and code are checked literally.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "features/LiveDebuggingJavaClassGenerator.h"
#include "platform/LogCapture.h"
#include "support/TempDir.h"

namespace ld_classes_test {

using Bytes = std::vector<unsigned char>;

// Big-endian class-file writer of the layout the generated classes follow.
struct LayoutWriter {
  Bytes out;
  // Keeps the low eight bits of v, so callers can pass plain int expressions such as 0x02 + v + 1
  // without casting.
  void u1(int v) { out.push_back(static_cast<unsigned char>(v)); }
  // The high byte goes first, as the class-file format wants: u2(322) gives 0x01 0x42. Bits above
  // the low sixteen are dropped.
  void u2(int v) {
    u1(v >> 8 & 0xFF);
    u1(v & 0xFF);
  }
  void u4(uint32_t v) {
    u2(static_cast<int>(v >> 16));
    u2(static_cast<int>(v & 0xFFFF));
  }
  // A CONSTANT_Utf8 entry: tag 1, the length in bytes, then the bytes unchanged. For the plain
  // ASCII names used here that equals the format's modified UTF-8.
  void utf8(const std::string& s) {
    u1(1);
    u2(static_cast<int>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // Tag 3 is CONSTANT_Integer. The cast to unsigned keeps the two's-complement bits of a negative
  // value.
  void integer(int32_t v) {
    u1(3);
    u4(static_cast<uint32_t>(v));
  }
};

// The range of the one-byte instructions iconst_m1 to iconst_5. A value outside it needs an
// Integer entry in the pool and a two-byte ldc to load it.
bool small(int v) {
  return v >= -1 && v <= 5;
}

// The class file the layout prescribes for the breakpoint; codeStart
// receives the offset of h's code bytes.
Bytes expectedClass(const std::string& name, int id, int max, size_t* codeStart = nullptr) {
  // Pool entries name each other by index, so the order of the writes below is part of the result.
  // Entries 1 to 14 are fixed, the Integer entries for max and id start at 15, and the seven
  // entries from k on shift with them.
  LayoutWriter w;
  w.u4(0xCAFEBABE);
  w.u2(0);
  w.u2(49);
  int next = 15;
  int maxIndex = 0, idIndex = 0;
  if (!small(max)) maxIndex = next++;
  // An id equal to a max that has an entry reuses it. For id 300 and max 9, max gets 15, id gets
  // 16 and k is 17; for 20 and 20 both get 15 and k is 16.
  if (!small(id)) idIndex = (!small(max) && max == id) ? maxIndex : next++;
  const int k = next;
  // constant_pool_count is one more than the last index, k + 6, because index 0 is not used. With
  // id 7 and max 1, k is 16 and the count 23.
  w.u2(k + 7);
  w.utf8(name);
  w.u1(7), w.u2(1);
  w.utf8("java/lang/Object");
  w.u1(7), w.u2(3);
  w.utf8("<init>");
  w.utf8("()V");
  w.utf8("Code");
  w.u1(12), w.u2(5), w.u2(6);
  w.u1(10), w.u2(4), w.u2(8);
  w.utf8("h");
  w.utf8("hC");
  w.utf8("I");
  w.u1(12), w.u2(11), w.u2(12);
  w.u1(9), w.u2(2), w.u2(13);
  if (maxIndex != 0) w.integer(max);
  // Writing a shared constant twice would push the later entries off the indexes computed from k.
  if (idIndex != 0 && idIndex != maxIndex) w.integer(id);
  w.utf8("com/dunmere/lorvik/agent/a/zor/LDH");
  w.u1(7), w.u2(k);
  w.utf8("(II)V");
  w.u1(12), w.u2(10), w.u2(k + 2);
  w.u1(10), w.u2(k + 1), w.u2(k + 3);
  w.utf8("ConstantValue");
  w.integer(0);
  w.u2(0x0001);
  w.u2(2), w.u2(4);
  w.u2(0);
  w.u2(1);
  // The hit counter hC is a public static int. Its ConstantValue attribute points at the Integer 0
  // in k + 6, so counting starts from zero without a static initializer.
  w.u2(0x0009), w.u2(11), w.u2(12), w.u2(1);
  w.u2(k + 5), w.u4(2), w.u2(k + 6);
  w.u2(2);
  // The private synthetic constructor: aload_0, invokespecial #9, return. The attribute length 17
  // is 12 bytes of fixed fields plus these 5 code bytes.
  w.u2(0x1002), w.u2(5), w.u2(6), w.u2(1);
  w.u2(7), w.u4(17), w.u2(1), w.u2(1), w.u4(5);
  for (int b : {0x2A, 0xB7, 0x00, 0x09, 0xB1}) w.u1(b);
  w.u2(0), w.u2(0);
  Bytes code;
  // h's code gets a writer of its own because the two lengths that precede it in the file depend
  // on its size.
  LayoutWriter c;
  auto load = [&c](int v, int index) {
    if (small(v)) {
      // iconst_m1 is opcode 0x02, so -1 gives 0x02 and 5 gives 0x08.
      c.u1(0x02 + v + 1);
    } else {
      c.u1(0x12);
      c.u1(index);
    }
  };
  // h compares hC with the maximum and returns once it is reached. Otherwise it adds one to hC and
  // passes the id and the new count to LDH.h, so the first hit reports 1.
  c.u1(0xB2), c.u2(14);
  load(max, maxIndex);
  const int idLength = small(id) ? 1 : 2;
  // The jump counts from its own opcode: 3 bytes for itself, 8 for the increment, idLength for the
  // id, 3 for getstatic and 3 for invokestatic, which lands on the final return. An id loaded by
  // ldc gives 19, one loaded by iconst 18.
  c.u1(0xA2), c.u2(17 + idLength);
  c.u1(0xB2), c.u2(14), c.u1(0x04), c.u1(0x60), c.u1(0xB3), c.u2(14);
  load(id, idIndex);
  c.u1(0xB2), c.u2(14);
  c.u1(0xB8), c.u2(k + 4);
  c.u1(0xB1);
  w.u2(0x0009), w.u2(10), w.u2(6), w.u2(1);
  // At most two ints are on the stack at once, and h has neither arguments nor locals, hence 2 and
  // 0.
  w.u2(7), w.u4(static_cast<uint32_t>(12 + c.out.size())), w.u2(2), w.u2(0),
      w.u4(static_cast<uint32_t>(c.out.size()));
  if (codeStart != nullptr) *codeStart = w.out.size();
  w.out.insert(w.out.end(), c.out.begin(), c.out.end());
  w.u2(0), w.u2(0);
  w.u2(0);
  return w.out;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kPrefix = "com/dunmere/lorvik/agent/a/zor/LD";

TEST(LiveDebuggingClasses, TheFirstClassIsTheWorkedExampleByteForByte) {
  TestApplicationServices services("LiveDebuggingClassesExample");
  ostrel_test::TempDir folder;
  LiveDebuggingJavaClassGenerator generator(folder.path());
  const std::string name = generator.generate(7, 1);
  ASSERT_EQ(name, kPrefix + "1");
  const Bytes bytes = readFile(folder.path() + "/" + name + ".class");
  // The header takes 10 bytes, the pool 201 and the rest 111. The literal offsets below depend on
  // the length of the class name, so they fit a one-digit number.
  ASSERT_EQ(bytes.size(), 322u);
  EXPECT_EQ(bytes[8] << 8 | bytes[9], 23);  // constant_pool_count
  // access_flags right after the pool, then the field, <init> and h.
  EXPECT_EQ(bytes[211] << 8 | bytes[212], 0x0001);
  EXPECT_EQ(bytes[221] << 8 | bytes[222], 0x0009);
  EXPECT_EQ(bytes[223] << 8 | bytes[224], 11);
  EXPECT_EQ(bytes[239] << 8 | bytes[240], 0x1002);
  EXPECT_EQ(bytes[270] << 8 | bytes[271], 0x0009);
  EXPECT_EQ(bytes[272] << 8 | bytes[273], 10);
  // getstatic #14, iconst_1 for the maximum, if_icmpge +19, the increment, ldc #15 for the id,
  // getstatic #14, invokestatic #20, return. The jump stands at offset 4 and so reaches 23, the
  // last byte.
  const Bytes code = {0xB2, 0x00, 0x0E, 0x04, 0xA2, 0x00, 0x13, 0xB2, 0x00, 0x0E, 0x04, 0x60,
                      0xB3, 0x00, 0x0E, 0x12, 0x0F, 0xB2, 0x00, 0x0E, 0xB8, 0x00, 0x14, 0xB1};
  size_t codeStart = 0;
  const Bytes expected = expectedClass(name, 7, 1, &codeStart);
  ASSERT_EQ(expected.size(), 322u);
  EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(codeStart),
                  bytes.begin() + static_cast<long>(codeStart + code.size())),
            code);
  EXPECT_EQ(bytes, expected);
  // Owner-only, like every class this process puts on the boot class path.
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() + "/" + name + ".class").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// poolCount is 22 plus the number of Integer entries, codeLength is 21 plus the bytes of both
// loads, and branchOffset is 17 plus the bytes of the id's load.
struct ClassCase {
  int id;
  int max;
  int poolCount;
  size_t codeLength;
  int branchOffset;
};

TEST(LiveDebuggingClasses, PoolAndCodeFollowWhichConstantsNeedAnEntry) {
  TestApplicationServices services("LiveDebuggingClassesTable");
  const ClassCase cases[] = {
      {3, 2, 22, 23, 18},    // both constants fit an iconst: no Integer entry
      {20, 20, 23, 25, 19},  // one Integer entry shared by both ldc
      {7, 1, 23, 24, 19},    // the id only
      {2, 100, 23, 24, 18},  // the maximum only
      {300, 9, 24, 25, 19},  // one entry each
      {-1, 0, 22, 23, 18},   // the lowest iconst values
  };
  ostrel_test::TempDir folder;
  LiveDebuggingJavaClassGenerator generator(folder.path());
  int number = 1;
  for (const ClassCase& row : cases) {
    SCOPED_TRACE("id " + std::to_string(row.id) + " max " + std::to_string(row.max));
    const std::string name = generator.generate(row.id, row.max);
    // Numbers follow the order of generation, whatever the ids.
    ASSERT_EQ(name, kPrefix + std::to_string(number++));
    const Bytes bytes = readFile(folder.path() + "/" + name + ".class");
    size_t codeStart = 0;
    EXPECT_EQ(bytes, expectedClass(name, row.id, row.max, &codeStart));
    ASSERT_GT(bytes.size(), codeStart);
    EXPECT_EQ(bytes[8] << 8 | bytes[9], row.poolCount);
    // The four bytes before the code are the big-endian code_length.
    EXPECT_EQ(bytes[codeStart - 4] << 24 | bytes[codeStart - 3] << 16 | bytes[codeStart - 2] << 8 |
                  bytes[codeStart - 1],
              static_cast<int>(row.codeLength));
    // The jump follows getstatic and the maximum's load.
    const size_t jump = 3 + (small(row.max) ? 1 : 2);
    EXPECT_EQ(bytes[codeStart + jump], 0xA2);
    EXPECT_EQ(bytes[codeStart + jump + 1] << 8 | bytes[codeStart + jump + 2], row.branchOffset);
  }
  // One shared entry: both loads of id 20 / max 20 name #15.
  const Bytes shared = readFile(folder.path() + "/" + kPrefix + "2.class");
  size_t codeStart = 0;
  // Called for the code offset; the returned bytes are not needed here.
  expectedClass(kPrefix + "2", 20, 20, &codeStart);
  EXPECT_EQ(shared[codeStart + 3], 0x12);
  EXPECT_EQ(shared[codeStart + 4], 15);
  // The id's load follows getstatic (3), ldc (2), the jump (3) and the increment (8), which puts
  // it at offset 16.
  EXPECT_EQ(shared[codeStart + 16], 0x12);
  EXPECT_EQ(shared[codeStart + 17], 15);
}

TEST(LiveDebuggingClasses, AnIdKeepsItsClassWhateverMaximumItComesWithLater) {
  TestApplicationServices services("LiveDebuggingClassesReuse");
  ostrel_test::TempDir folder;
  LiveDebuggingJavaClassGenerator generator(folder.path());
  EXPECT_EQ(generator.generate(40, 3), kPrefix + "1");
  EXPECT_EQ(generator.generate(41, 3), kPrefix + "2");
  EXPECT_EQ(generator.generate(40, 9), kPrefix + "1");
  // The file still holds maximum 3: asking again with 9 neither rewrote it nor used up a number,
  // so id 42 gets 3 below.
  EXPECT_EQ(readFile(folder.path() + "/" + kPrefix + "1.class"), expectedClass(kPrefix + "1", 40, 3));
  EXPECT_EQ(generator.generate(42, 1), kPrefix + "3");
}

TEST(LiveDebuggingClasses, TransformsThatMissAnIdTogetherShareOneClassAndOneCounter) {
  TestApplicationServices services("LiveDebuggingClassesRace");
  ostrel_test::TempDir folder;
  LiveDebuggingJavaClassGenerator generator(folder.path());
  // Sized before the threads start, so the vector does not reallocate and each thread writes a
  // slot of its own.
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&generator, &names, i] { names[i] = generator.generate(11, 2); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& name : names) EXPECT_EQ(name, kPrefix + "1");
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/" + kPrefix + "2.class"));
  // The calls that lost the race spent no number either, so a new id gets 2.
  EXPECT_EQ(generator.generate(12, 1), kPrefix + "2");
}

TEST(LiveDebuggingClasses, AFailedWriteIsLoggedAndLeavesTheIdWithoutAClass) {
  TestApplicationServices services("LiveDebuggingClassesFailure");
  ostrel_test::TempDir folder;
  // A plain file where the package folders would have to be made.
  const std::string blocked = folder.path() + "/blocked";
  // The temporary stream closes at the end of the statement, so the file exists before the
  // generator is built.
  std::ofstream(blocked) << "x";
  LiveDebuggingJavaClassGenerator generator(blocked);
  EXPECT_EQ(generator.generate(5, 1), "");
  EXPECT_EQ(generator.classOf(5), "");
  const std::vector<std::string> lines = services.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Failed to store: " + kPrefix + "1 class. Full path:" + blocked + "/" + kPrefix + "1.class");
  // The failed number is spent; the next try for the id takes a new one.
  EXPECT_EQ(generator.generate(5, 1), "");
  EXPECT_EQ(services.messages().back(),
            "Failed to store: " + kPrefix + "2 class. Full path:" + blocked + "/" + kPrefix + "2.class");
}

TEST(LiveDebuggingClasses, APlantedFileUnderTheFinalNameIsReplaced) {
  TestApplicationServices services("LiveDebuggingClassesPlanted");
  ostrel_test::TempDir folder;
  const std::string target = folder.path() + "/" + kPrefix + "1.class";
  // An ofstream makes no folders, so the package path has to exist before the file can be put
  // there.
  std::filesystem::create_directories(folder.path() + "/com/dunmere/lorvik/agent/a/zor");
  std::ofstream(target) << "planted";
  LiveDebuggingJavaClassGenerator generator(folder.path());
  ASSERT_EQ(generator.generate(7, 1), kPrefix + "1");
  // Comparing the whole content also catches leftover or appended bytes of the earlier file.
  EXPECT_EQ(readFile(target), expectedClass(kPrefix + "1", 7, 1));
}

}  // namespace ld_classes_test
