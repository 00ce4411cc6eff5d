#include "JavaLauncher.h"

#include <stdlib.h>

#include "platform/TestFiles.h"

namespace ostrel_test {

std::string javaHome() {
  const char* home = getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

std::string fixtureClasses() {
  return OSTREL_FIXTURE_CLASSES;
}

std::string agentPathOption(const std::string& library, const std::optional<std::string>& options) {
  std::string option = "-agentpath:" + library;
  if (options) option += "=" + *options;
  return option;
}

ChildResult runJava(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment,
                    std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{javaHome() + "/bin/java"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runChild(argv, timeout, environment);
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& candidate : splitLines(text)) {
    if (candidate == line) return true;
  }
  return false;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : splitLines(text)) {
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace ostrel_test
