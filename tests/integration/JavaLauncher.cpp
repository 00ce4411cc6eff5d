#include "JavaLauncher.h"

#include <stdlib.h>

#include <sstream>

namespace ostrel_test {

std::string javaHome() {
  const char* home = getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

std::string fixtureClasses() { return OSTREL_FIXTURE_CLASSES; }

std::string agentPathOption(const std::string& library, const std::optional<std::string>& options) {
  std::string option = "-agentpath:" + library;
  if (options) option += "=" + *options;
  return option;
}

ChildResult runJava(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                    std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{javaHome() + "/bin/java"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runChild(argv, timeout, environment);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& candidate : linesOf(text)) {
    if (candidate == line) return true;
  }
  return false;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : linesOf(text)) {
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace ostrel_test
