// Class dumps land below the dump folder only: the relative name comes from
// a class name, which the application can choose.
#include "jvm/ClassDump.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct NameCase {
  const char* name;
  bool safe;
};

const NameCase kNames[] = {
    {"a/b/C.pre.class", true},
    {"C.post.class", true},
    {"pre_com_x_SDU.class", true},
    {"a/..b/C", true},  // a segment that only begins with dots
    {"a/b../C", true},
    {"", false},
    {"/etc/C.pre.class", false},
    {"../C.pre.class", false},
    {"a/../../C.pre.class", false},
    {"a/..", false},
    {"a//C.pre.class", false},
    {"a/./C.pre.class", false},
    {"a/b/", false},
    {"..", false},
};

class DumpFolder {
 public:
  DumpFolder() {
    char pattern[] = "/tmp/ostrel-dump-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "dumps");
  }
  ~DumpFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root() const { return root_; }
  fs::path dumps() const { return root_ / "dumps"; }

 private:
  fs::path root_;
};

}  // namespace

TEST(ClassDump, NameTable) {
  for (const NameCase& row : kNames)
    EXPECT_EQ(Zor::ClassDump::safeRelativeName(row.name), row.safe) << row.name;
}

TEST(ClassDump, WritesBelowTheFolderAndNothingElsewhere) {
  DumpFolder folder;
  const unsigned char bytes[] = {0xCA, 0xFE, 0xBA, 0xBE};
  for (const NameCase& row : kNames) {
    EXPECT_EQ(Zor::ClassDump::write(folder.dumps().string(), row.name, bytes, sizeof(bytes)), row.safe)
        << row.name;
  }
  std::ifstream in(folder.dumps() / "a" / "b" / "C.pre.class", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string("\xCA\xFE\xBA\xBE"));
  // Nothing appeared beside the dump folder.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder.root())) entries += entry.path() != folder.dumps();
  EXPECT_EQ(entries, 0u);
  EXPECT_FALSE(Zor::ClassDump::write("", "C.class", bytes, sizeof(bytes)));
}

TEST(ClassDump, AnUnwritableFolderFails) {
  DumpFolder folder;
  const unsigned char bytes[] = {1};
  std::ofstream(folder.root() / "file") << "x";
  // A regular file where a folder is needed.
  EXPECT_FALSE(Zor::ClassDump::write((folder.root() / "file").string(), "a/C.class", bytes, 1));
}
