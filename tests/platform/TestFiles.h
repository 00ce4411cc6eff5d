#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessImpl.h"

// The folders freshTestFolder made, removed with everything in them when
// the test process ends, whether or not the test removed them itself, so the
// suite leaves nothing behind in the temporary folder. A child forked without
// exec leaves its parent's folders alone.
class MadeTestFolders {
 public:
  static MadeTestFolders& instance() {
    static MadeTestFolders made;
    return made;
  }
  void add(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> hold(lock_);
    folders_.push_back(folder);
  }
  ~MadeTestFolders() {
    if (ZizoDude::ProcessImpl::id() != owner_) return;
    for (const std::filesystem::path& folder : folders_) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }

 private:
  MadeTestFolders() : owner_(ZizoDude::ProcessImpl::id()) {}
  int owner_;
  std::mutex lock_;
  std::vector<std::filesystem::path> folders_;
};

// The folder right below the temporary folder that holds dir: names of
// parameterised tests hold a "/", which nests a test's folder.
inline std::filesystem::path topTestFolder(const std::filesystem::path& dir) {
  const std::filesystem::path top = std::filesystem::temp_directory_path();
  return top / *dir.lexically_relative(top).begin();
}

// A fresh, empty folder under the temporary folder, unique to this process
// and the running test, so tests may run in parallel.
inline std::filesystem::path freshTestFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() / (prefix + "_" + std::to_string(ZizoDude::ProcessImpl::id()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  MadeTestFolders::instance().add(topTestFolder(dir));
  return dir;
}

// Points TMPDIR (where message files go) at a fresh folder of the running
// test for its life, then puts the previous value back and removes the
// folder.
class TmpdirRedirect {
 public:
  explicit TmpdirRedirect(const std::string& prefix) : path_(freshTestFolder(prefix).string()) {
    const char* previous = std::getenv("TMPDIR");
    hadPrevious_ = previous != nullptr;
    if (hadPrevious_) previous_ = previous;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TmpdirRedirect() {
    if (hadPrevious_) {
      setenv("TMPDIR", previous_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TmpdirRedirect(const TmpdirRedirect&) = delete;
  TmpdirRedirect& operator=(const TmpdirRedirect&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
  return splitLines(readWholeFile(path));
}
