#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"

// Sweeps over many real class files: each is read, acted on, written back
// and compared with the bytes it came from.
namespace ClassFiles {

struct SweepOutcome {
  size_t classes = 0;
  size_t identical = 0;
  std::vector<std::string> failures;  // the first 20

  std::string listed() const {
    std::string s;
    for (const std::string& f : failures) s += f + "\n";
    return s;
  }
};

// `touch` may act on the class read; it answers why the class failed, or "".
inline SweepOutcome sweepClasses(const std::vector<std::string>& files,
                                 const std::function<std::string(RUD::Class&)>& touch) {
  SweepOutcome o;
  std::vector<unsigned char> bytes;
  for (const std::string& file : files) {
    if (!readFile(file, bytes)) {
      o.failures.push_back(file + ": unreadable");
      continue;
    }
    ++o.classes;
    RUD::ClassBytesStream in(bytes);
    RUD::Class c;
    in >> c;
    std::string why = in.error ? "read error" : touch(c);
    if (why.empty()) {
      RUD::ClassBytesStream out(static_cast<int>(bytes.size()));
      out << c;
      if (out.error) {
        why = "write error: " + c.errorMessage();
      } else if (out.bytes != bytes) {
        why = "bytes differ";
      } else if (c.hadError()) {
        why = "error recorded: " + c.errorMessage();
      } else {
        ++o.identical;
      }
    }
    if (!why.empty() && o.failures.size() < 20) o.failures.push_back(file + ": " + why);
  }
  return o;
}

// The class files of a JDK image, extracted into the build's test cache; ""
// in *error when that fails. The sanitizer build is ~20 times slower: every
// 16th class still covers each kind of attribute, constant and instruction
// the image holds, and *atLeast shrinks with it.
inline std::vector<std::string> imageClassFiles(const std::string& home, size_t* atLeast,
                                                std::string* error) {
  std::string dir = extractImage(home, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", error);
  if (dir.empty()) return {};
  std::vector<std::string> files = listClassFiles(dir);
#ifdef OSTREL_SANITIZED
  std::vector<std::string> sample;
  for (size_t i = 0; i < files.size(); i += 16) sample.push_back(files[i]);
  files.swap(sample);
  *atLeast /= 16;
#else
  (void)atLeast;
#endif
  return files;
}

// Where the tests look for the second JDK; tests of its image skip without it.
const char* const JDK25_HOME = "/usr/lib/jvm/temurin-25-jdk-amd64";

// Expects `check` to pass ("") on the bytes of every class of the JDK image at
// home, listing the first 20 that do not; skips when there is no image. A
// check that costs several decodes of each class may take only every
// `sanitizedStride`-th of the sanitizer build's sample, to stay inside the
// test time-out on a loaded machine.
inline void expectEveryImageClass(const std::string& home, size_t atLeast,
                                  const std::function<std::string(const std::vector<unsigned char>&)>& check,
                                  size_t sanitizedStride = 1) {
  if (!std::filesystem::exists(home + "/lib/modules")) {
    GTEST_SKIP() << "no JDK image at " << home;
  }
  std::string error;
  std::vector<std::string> files = imageClassFiles(home, &atLeast, &error);
  ASSERT_TRUE(error.empty()) << error;
#ifdef OSTREL_SANITIZED
  std::vector<std::string> sample;
  for (size_t i = 0; i < files.size(); i += sanitizedStride) sample.push_back(files[i]);
  files.swap(sample);
  atLeast /= sanitizedStride;
#else
  (void)sanitizedStride;
#endif
  ASSERT_GE(files.size(), atLeast);
  size_t passed = 0;
  std::vector<std::string> failures;
  std::vector<unsigned char> bytes;
  for (const std::string& file : files) {
    ASSERT_TRUE(readFile(file, bytes)) << file;
    std::string why = check(bytes);
    if (why.empty()) {
      ++passed;
    } else if (failures.size() < 20) {
      failures.push_back(file + ": " + why);
    }
  }
  std::string listed;
  for (const std::string& f : failures) listed += f + "\n";
  EXPECT_EQ(passed, files.size()) << listed;
}

}  // namespace ClassFiles
