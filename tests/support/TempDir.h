#pragma once

#include <string>

namespace ostrel_test {

// A fresh private folder under the temporary folder, removed with its content
// when the object goes.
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
};

}  // namespace ostrel_test
