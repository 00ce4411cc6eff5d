#pragma once

#include <filesystem>
#include <string>

#include "TestFiles.h"

// The test's fresh folder (freshTestFolder), removed with everything in it
// when the test's scope ends.
class TempFolder {
 public:
  TempFolder() : path_(freshTestFolder("ostrel_platform").string()) {}
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
