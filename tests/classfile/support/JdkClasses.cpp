/*
 * Unpacks a JDK image into a cache folder that several processes can share, and lists, reads and
 * writes the class files in it. Extraction happens in a private folder that is renamed into place
 * once it is whole, so the .complete marker decides whether a cached folder may be used. The
 * remaining helpers keep no state.
 */
#include "classfile/support/JdkClasses.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "integration/ChildProcess.h"

namespace fs = std::filesystem;

namespace ClassFiles {

std::string extractImage(const std::string& jdkHome, const std::string& cacheRoot, std::string* error) {
  const std::string modules = jdkHome + "/lib/modules";
  const std::string jimage = jdkHome + "/bin/jimage";
  if (!fs::exists(modules) || !fs::exists(jimage)) {
    *error = "no " + modules + " or " + jimage;
    return "";
  }
  std::error_code ec;
  fs::create_directories(cacheRoot, ec);
  // Named after the image's size and time, so an updated JDK is extracted afresh.
  const auto stamp = fs::last_write_time(modules, ec).time_since_epoch().count();
  const std::string target = cacheRoot + "/" + fs::path(jdkHome).filename().string() + "-" +
                             std::to_string(fs::file_size(modules, ec)) + "-" + std::to_string(stamp);
  if (fs::exists(target + "/.complete")) {
    return target;
  }
  // Made under cacheRoot so that the later rename stays within one file system; mkdtemp replaces
  // the X's in tmpl itself.
  std::string tmpl = cacheRoot + "/extract-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) {
    *error = "cannot make a folder under " + cacheRoot;
    return "";
  }
  ostrel_test::ChildResult r =
      ostrel_test::runChild({jimage, "extract", "--dir", tmpl, modules}, std::chrono::minutes(5));
  if (r.exitCode != 0) {
    fs::remove_all(tmpl, ec);
    *error = "jimage failed (" + std::to_string(r.exitCode) + "): " + r.out + r.err;
    return "";
  }
  // Written before the rename, so the folder never appears under its final name without its
  // marker.
  std::ofstream(tmpl + "/.complete") << "done\n";
  if (rename(tmpl.c_str(), target.c_str()) != 0) {
    // Another process finished first.
    fs::remove_all(tmpl, ec);
  }
  // Decides for both outcomes of the rename: a folder placed by another process serves as well as
  // our own.
  if (!fs::exists(target + "/.complete")) {
    *error = "cannot place the extracted classes at " + target;
    return "";
  }
  return target;
}

std::vector<std::string> listClassFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    if (it->is_regular_file() && it->path().extension() == ".class") {
      files.push_back(it->path().string());
    }
  }
  // Directory order is unspecified; sorting makes a sample of every n-th file repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

bool readFile(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  // Replaces the old contents, so one buffer can serve many files; when opening fails it is left
  // untouched.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& data) {
  // Creates no folders: the parent must exist.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

bool reaches(const std::map<std::string, std::string>& supers, std::string name, const char* type) {
  // The name itself is compared first, so a type reaches itself even without an entry in supers.
  // With A -> B and B -> C, A reaches C at depth 2. The bound also ends a chain that loops.
  for (int depth = 0; depth < 64 && !name.empty(); ++depth) {
    if (name == type) return true;
    const auto it = supers.find(name);
    if (it == supers.end()) return false;
    name = it->second;
  }
  return false;
}

}  // namespace ClassFiles
