#pragma once

// Running a start-up scenario in a child process of its own: the agent's
// paths, configuration map and user log are process-wide and written once.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/TestFiles.h"

namespace ChildProcess {

inline const char* builtLoader() {
  return OSTREL_BINARY_DIR "/agent/libQuenta.so";
}

// Loads a copy of the built loader library from `folder`, which then is the
// agent's folder; false when it cannot be loaded.
inline bool loadLoaderCopy(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::path copy = folder / "libQuenta.so";
  std::error_code error;
  fs::create_directories(folder, error);
  fs::copy_file(builtLoader(), copy, fs::copy_options::overwrite_existing, error);
  return !error && ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}

// Runs `body` in a child whose standard output and error go to the two
// files; the child ends with the code body returns, without the test
// framework's exit handlers. Expects a normal end with code 0: an exception
// or a crash in body fails the test.
inline void run(const std::function<int()>& body, const std::filesystem::path& outFile,
                const std::filesystem::path& errFile) {
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int code = body();
    std::cout.flush();
    std::cerr.flush();
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The user-facing lines of a file, each without its "[time Varneth Agent] "
// heading.
inline std::vector<std::string> userTexts(const std::filesystem::path& file) {
  std::vector<std::string> texts;
  for (const std::string& line : readLines(file)) {
    std::string::size_type end = line.find("Varneth Agent] ");
    texts.push_back(end == std::string::npos ? line : line.substr(end + 15));
  }
  return texts;
}

// "name\tvalue" lines, as the children write their results.
inline void writeResults(const std::filesystem::path& file,
                         const std::map<std::string, std::string>& results) {
  std::ofstream out(file);
  for (const auto& [key, value] : results) out << key << "\t" << value << "\n";
}

inline std::map<std::string, std::string> readResults(const std::filesystem::path& file) {
  std::map<std::string, std::string> results;
  for (const std::string& line : readLines(file)) {
    std::string::size_type tab = line.find('\t');
    if (tab != std::string::npos) results[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return results;
}

struct Outcome {
  std::map<std::string, std::string> results;
  // User-facing lines without their heading: standard output (information
  // and warnings) and standard error (errors).
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// run() with the results, output and error files in `folder`: body writes
// its results into the file it is given.
inline Outcome runScenario(const std::filesystem::path& folder,
                           const std::function<int(const std::filesystem::path&)>& body) {
  const std::filesystem::path results = folder / "results";
  const std::filesystem::path outFile = folder / "stdout";
  const std::filesystem::path errFile = folder / "stderr";
  std::filesystem::remove(results);
  run([&] { return body(results); }, outFile, errFile);
  return Outcome{readResults(results), userTexts(outFile), userTexts(errFile)};
}

}  // namespace ChildProcess
