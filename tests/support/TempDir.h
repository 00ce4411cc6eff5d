#pragma once

#include <string>

namespace ostrel_test {

// A fresh folder for the running test (see freshTestFolder), removed with its
// content when the object goes. Create it inside a test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Copies `source` into the folder as `name`; returns the new file's path.
  std::string copyIn(const std::string& source, const std::string& name) const;

 private:
  std::string path_;
  std::string top_;  // the folder made directly in the temporary folder
};

}  // namespace ostrel_test
