/*
 * Exercises a file that stores class bytes as records behind an eight-byte header. A write returns
 * the offset of its record, and that offset is the key for reading the bytes back through a set of
 * open read handles. The tests follow this path from init through writing and reading to closing,
 * compare the bytes on disk, and cover failed set-up, closed readers and unlinked files. The last
 * ones deal with files left by earlier processes, which are judged by the process id in their
 * names.
 */
#include "platform/ClassesFile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TempFolder.h"
#include "platform/ProcessImpl.h"
#include "support/EndedProcess.h"

using ZizoDude::ClassesFile;
using ZizoDude::ProcessImpl;
namespace fs = std::filesystem;

namespace {

// Opens the file by its path, not through the object's handles, so it shows what is really on
// disk.
std::vector<unsigned char> readAll(const std::string& path) {
  const std::string text = readWholeFile(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The pointer refers into the string passed in. With a temporary it is valid only until the end of
// the calling statement, so it must not be stored.
const signed char* bytesOf(const std::string& text) {
  return reinterpret_cast<const signed char*>(text.data());
}

// The test's own id belongs to a running process, so files named with it do not count as
// abandoned.
std::string ownPid() {
  return std::to_string(ProcessImpl::id());
}

void touch(const std::string& path) {
  std::ofstream(path) << "x";
}

}  // namespace

TEST(ClassesFile, ANewFileHoldsOnlyTheHeaderAndOnlyItsOwnerMayReadIt) {
  TempFolder folder;
  ClassesFile file;
  ASSERT_TRUE(file.init(folder.path(), "4711", "main", 3, false));
  EXPECT_EQ(file.path(), folder.file("clf_4711_main_n3.clsf"));
  EXPECT_EQ(readAll(file.path()),
            (std::vector<unsigned char>{0x01, 0x00, 0x00, 0x80, 0xD6, 0x05, 0x00, 0x00}));
  struct stat info {};
  ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
  // The mask drops the file type bits, leaving owner read and write and nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  file.closeFileReaders();
  file.closeFile();
}

TEST(ClassesFile, ARecordIsWrittenByteExactAndReadBack) {
  TempFolder folder;
  ClassesFile file;
  ASSERT_TRUE(file.init(folder.path(), ownPid(), "b", 0, false));
  ASSERT_TRUE(file.prepareForWrite());
  const std::string classBytes("\xCA\xFE\xBA", 3);
  // The first record starts right after the header, at 8. It takes 20 bytes, so the next one
  // starts at 28.
  EXPECT_EQ(file.writeClass(0x01020304, "A", bytesOf(classBytes), 3), 8);
  EXPECT_EQ(file.writeClass(-2, "pkg/B", bytesOf("0123456789"), 10), 28);

  const std::vector<unsigned char> bytes = readAll(file.path());
  ASSERT_EQ(bytes.size(), 8u + 20u + 31u);
  const std::vector<unsigned char> first(bytes.begin() + 8, bytes.begin() + 28);
  // A record holds its length, the id, the name length, the name, the class length and the class
  // bytes, with numbers in little-endian order. The leading length leaves out its own four bytes:
  // 12 for the other three numbers, 1 for the name and 3 for the class make 16.
  EXPECT_EQ(first, (std::vector<unsigned char>{0x10, 0, 0,   0,    0x04, 0x03, 0x02, 0x01, 0x01, 0,
                                               0,    0, 'A', 0x03, 0,    0,    0,    0xCA, 0xFE, 0xBA}));
  // This is the record's leading length, not the size of the class: 5 for the name, 10 for the
  // bytes and 12 for the three numbers.
  EXPECT_EQ(file.readClassLength(28), 5 + 10 + 12);

  signed char out[16] = {};
  EXPECT_EQ(file.fillClassBytes(8, out, sizeof(out)), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), classBytes);
  EXPECT_EQ(file.fillClassBytes(28, out, sizeof(out)), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "0123456789");

  // Only class bytes are counted, 3 and 10, without names or header.
  EXPECT_EQ(file.totalBytes.load(), 13u);
  EXPECT_EQ(file.classCount.load(), 2u);
  file.closeFileReaders();
  file.closeFile();
}

TEST(ClassesFile, ASmallBufferGetsTheLengthAndStaysUntouched) {
  TempFolder folder;
  ClassesFile file;
  ASSERT_TRUE(file.init(folder.path(), ownPid(), "b", 0, false));
  ASSERT_EQ(file.writeClass(7, "Big", bytesOf("abcdefgh"), 8), 8);
  signed char out[4] = {'-', '-', '-', '-'};
  // The result is the length needed, not the number of bytes copied, so a caller has to compare it
  // with its buffer before using the contents.
  EXPECT_EQ(file.fillClassBytes(8, out, 4), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "----");
  file.closeFileReaders();
  file.closeFile();
}

TEST(ClassesFile, ManyThreadsReadWhileTheWriterAppends) {
  TempFolder folder;
  ClassesFile file;
  ASSERT_TRUE(file.init(folder.path(), ownPid(), "b", 0, false));
  std::vector<long> offsets;
  for (int i = 0; i < 50; ++i) {
    // Class i has i + 1 bytes of one letter, so class 27 is 28 times "b". Length and last byte
    // together show whether a reader got the right record.
    const std::string body(static_cast<size_t>(i + 1), static_cast<char>('a' + i % 26));
    offsets.push_back(file.writeClass(i, "C" + std::to_string(i), bytesOf(body), body.size()));
  }
  // The offsets are complete before the threads start and are only read afterwards, so they need
  // no lock.
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      signed char out[64];
      for (int round = 0; round < 100; ++round) {
        // Each thread starts seven classes after the one before it, so they read different records
        // at the same time.
        const int i = (t * 7 + round) % 50;
        const int length = file.fillClassBytes(offsets[i], out, sizeof(out));
        if (length != i + 1 || out[i] != static_cast<signed char>('a' + i % 26)) ++wrong;
      }
    });
  }
  for (int i = 50; i < 80; ++i) file.writeClass(i, "Late", bytesOf("zz"), 2);
  // The threads have to end before the count is checked and the readers are closed under them.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  file.closeFileReaders();
  file.closeFile();
}

TEST(ClassesFile, FastCacheLeavesNoFileYetWorksThroughTheOpenHandles) {
  TempFolder folder;
  ClassesFile file;
  ASSERT_TRUE(file.init(folder.path(), ownPid(), "fast", 1, true));
  // The name is gone as soon as init returns; on POSIX systems the data lives on while handles to
  // it are open.
  EXPECT_TRUE(fs::is_empty(folder.path()));
  EXPECT_TRUE(file.isUnlinked());
  ASSERT_EQ(file.writeClass(1, "A", bytesOf("xyz"), 3), 8);
  signed char out[8];
  EXPECT_EQ(file.fillClassBytes(8, out, sizeof(out)), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "xyz");
  touch(file.path());  // someone else's file under the same name now
  file.unlink();       // already unlinked: leaves it alone
  EXPECT_TRUE(fs::exists(file.path()));
  file.closeFileReaders();
  file.closeFile();
}

TEST(ClassesFile, ClosedReadersRefuseWithAWarning) {
  TestApplicationServices app;
  TempFolder folder;
  ClassesFile file;
  ASSERT_TRUE(file.init(folder.path(), ownPid(), "b", 0, false));
  ASSERT_EQ(file.writeClass(1, "A", bytesOf("xyz"), 3), 8);
  file.closeFileReaders();
  signed char out[8];
  EXPECT_EQ(file.fillClassBytes(8, out, sizeof(out)), -1);
  EXPECT_EQ(file.acquireFile(), nullptr);
  EXPECT_THAT(app.capture().texts(),
              ::testing::Contains(::testing::HasSubstr("WARNING: PCR: readers are unacquirable")));
  file.closeFile();
  file.unlink();
  // Closing leaves the file on disk here; it takes the call to unlink to remove it.
  EXPECT_FALSE(fs::exists(file.path()));
}

TEST(ClassesFile, ReadsFailCleanlyWhenTheReadersCouldNotBeOpened) {
  TempFolder folder;
  // Leave room for the write handle and two more descriptors only, so that
  // the ten readers cannot all be opened.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open returns the lowest free descriptor, which tells how many are already in use.
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  struct rlimit tight = saved;
  // The limit is one above the highest descriptor allowed: if 3 is the lowest free one, a limit of
  // 6 leaves 3, 4 and 5.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree + 3);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ClassesFile file;
  const bool initialised = file.init(folder.path(), ownPid(), "b", 0, false);
  // The limit holds for the whole process, so it is restored before the result of init is checked
  // and before anything else needs a descriptor.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_FALSE(initialised);
  // The write handle stays; the reads answer -1 instead of touching readers
  // that do not exist.
  EXPECT_EQ(file.writeClass(1, "A", bytesOf("xyz"), 3), 0);
  signed char out[8];
  EXPECT_EQ(file.fillClassBytes(0, out, sizeof(out)), -1);
  EXPECT_EQ(file.acquireFile(), nullptr);
  file.closeFileReaders();
  file.closeFile();
}

// Without init there is no file, so the writes answer -1, yet both classes and their 3 + 2 bytes
// are counted.
TEST(ClassesFile, CountersGrowEvenWhenWritesFail) {
  ClassesFile file;
  EXPECT_EQ(file.writeClass(1, "A", bytesOf("xyz"), 3), -1);
  EXPECT_EQ(file.writeClass(2, "B", bytesOf("xy"), 2), -1);
  EXPECT_FALSE(file.prepareForWrite());
  EXPECT_EQ(file.totalBytes.load(), 5u);
  EXPECT_EQ(file.classCount.load(), 2u);
  signed char out[4];
  EXPECT_EQ(file.fillClassBytes(8, out, 4), -1);
  EXPECT_EQ(file.readClassLength(8), -1);
  EXPECT_EQ(file.readClassBytes(out, 4), 0);
}

TEST(ClassesFile, ALeftoverOfAnEarlierProcessWithOurPidIsReplacedAndLinksAreNotFollowed) {
  TempFolder folder;
  const std::string victim = folder.file("victim");
  touch(victim);
  { std::ofstream(folder.file("clf_" + ownPid() + "_b_n0.clsf")) << "old contents"; }
  // The link sits where the file with count 1 will be created; following it would overwrite the
  // victim.
  ASSERT_EQ(::symlink(victim.c_str(), folder.file("clf_" + ownPid() + "_b_n1.clsf").c_str()), 0);

  for (int count : {0, 1}) {
    ClassesFile file;
    ASSERT_TRUE(file.init(folder.path(), ownPid(), "b", count, false)) << count;
    struct stat info {};
    // lstat looks at the entry itself. stat would follow a remaining link and report the victim as
    // a regular file.
    ASSERT_EQ(::lstat(file.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << count;
    // Just the header: nothing of the twelve old bytes is left.
    EXPECT_EQ(readAll(file.path()).size(), 8u) << count;
    file.closeFileReaders();
    file.closeFile();
  }
  EXPECT_EQ(readAll(victim), (std::vector<unsigned char>{'x'}));
}

TEST(ClassesFile, AbandonedFilesOfDeadProcessesAreRemovedOthersKept) {
  TempFolder folder;
  const std::string dead = std::to_string(ostrel_test::endedProcessId());
  // Process ids are reused, so the test first makes sure that this one is still free.
  ASSERT_FALSE(ProcessImpl::isProcessRunning(std::stoi(dead), false));
  // The child only waits, which provides a second running process whose file must be kept until it
  // ends.
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }

  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"clf_" + dead + "_main_n0.clsf", false},
      {"clf_" + dead + "_other_n12.clsf", false},
      {"clf_" + ownPid() + "_main_n0.clsf", true},
      {"clf_" + std::to_string(live) + "_main_n0.clsf", true},
      {"clf_" + dead + "_main_n0.clsf.txt", true},  // another extension
      {"clf_" + dead + "_main_n0.cls", true},
      {"orphan.clsf", true},             // no second part
      {"clf_batch_main_n0.clsf", true},  // no process id in it
      {"clf_12ab_main_n0.clsf", true},
      {"clf__main_n0.clsf", true},
      {"clf_0_main_n0.clsf", true},
  };
  for (const Case& c : cases) touch(folder.file(c.name));

  EXPECT_EQ(ClassesFile::removeAbandonedClassFiles(folder.path()), 2);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder.file(c.name)), c.kept) << c.name;

  ::kill(live, SIGKILL);
  // Killing is not enough: an ended child keeps its process id as a zombie until it has been
  // waited for.
  int status = 0;
  ::waitpid(live, &status, 0);
  // Only the child's file has become abandoned since the first pass, so the count is 1.
  EXPECT_EQ(ClassesFile::removeAbandonedClassFiles(folder.path()), 1);
  EXPECT_FALSE(fs::exists(folder.file("clf_" + std::to_string(live) + "_main_n0.clsf")));
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(ClassesFile::removeAbandonedClassFiles(folder.file("missing")), 0);
}
