// Class bytes come from the application: cut or corrupted files must end in
// the stream's error (or in a class that writes back readable bytes), never
// in a crash. Run under AddressSanitizer, this is also the memory check.
#include <gtest/gtest.h>

#include <random>

#include "ClassTestSupport.h"
#include "classfile/support/JdkClasses.h"

namespace {

std::vector<std::vector<unsigned char>> someJdkClasses(size_t count) {
  std::string error;
  std::string dir = ClassFiles::extractImage(
      OSTREL_JDK17_HOME, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  std::vector<std::vector<unsigned char>> out;
  if (dir.empty()) {
    ADD_FAILURE() << error;
    return out;
  }
  std::vector<std::string> files = ClassFiles::listClassFiles(dir);
  // Spread over the whole image rather than one package.
  for (size_t i = 0; i < files.size() && out.size() < count; i += files.size() / count + 1) {
    out.emplace_back();
    ClassFiles::readFile(files[i], out.back());
  }
  return out;
}

}  // namespace

TEST(Malformed, EveryCutShortClassReadsInError) {
  for (const auto& bytes : someJdkClasses(40)) {
    size_t step = bytes.size() / 200 + 1;
    for (size_t length = 0; length < bytes.size(); length += step) {
      bool ok = true;
      readClass(std::vector<unsigned char>(bytes.begin(), bytes.begin() + length), &ok);
      EXPECT_FALSE(ok) << "cut at " << length << " of " << bytes.size();
    }
  }
}

TEST(Malformed, CorruptedClassesFailOrWriteReadableBytes) {
  std::mt19937 random(20261213);
  size_t written = 0;
  size_t refused = 0;
  for (const auto& original : someJdkClasses(150)) {
    for (int round = 0; round < 20; ++round) {
      std::vector<unsigned char> bytes = original;
      int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) {
        bytes[8 + random() % (bytes.size() - 8)] = static_cast<unsigned char>(random());
      }
      bool readOk = false;
      auto c = readClass(bytes, &readOk);
      if (!readOk) {
        ++refused;
        continue;
      }
      bool writeOk = false;
      std::vector<unsigned char> out = writeClass(*c, &writeOk);
      if (!writeOk) {
        EXPECT_TRUE(out.empty());
        ++refused;
        continue;
      }
      ++written;
      bool again = false;
      readClass(out, &again);
      EXPECT_TRUE(again);
    }
  }
  // Both outcomes occur: the corruption reached reading and writing alike.
  EXPECT_GT(written, 0u);
  EXPECT_GT(refused, 0u);
}
