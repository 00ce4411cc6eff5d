#include "config/java/JVMPropertyCensor.h"

#include "platform/StringUtil.h"

namespace {

const char* const kProtectedJVMPropertyInfixes[] = {"user", "pass", "pwd", "cred", "key", "token"};

}  // namespace

const char* const JVMPropertyCensor::REDACTED = "[REDACTED]";

bool JVMPropertyCensor::shouldCensorJVMProperty(const std::string& name) {
  for (const char* infix : kProtectedJVMPropertyInfixes) {
    if (StringUtil::containsIgnoreCase(name, infix)) return true;
  }
  return false;
}

std::string JVMPropertyCensor::displayValue(const std::string& name, const std::string& value) {
  return shouldCensorJVMProperty(name) ? std::string(REDACTED) : value;
}

std::string JVMPropertyCensor::displayOptionList(const std::string& items) {
  std::string shown;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type comma = items.find(',', start);
    std::string piece = items.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string::size_type equals = piece.find('=');
    if (equals != std::string::npos && shouldCensorJVMProperty(piece.substr(0, equals))) {
      piece = piece.substr(0, equals + 1) + REDACTED;
    }
    shown += piece;
    if (comma == std::string::npos) return shown;
    shown += ',';
    start = comma + 1;
  }
}

std::string JVMPropertyCensor::displayCommandLine(const std::string& commandLine) {
  std::string shown;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type blank = commandLine.find(' ', start);
    std::string word =
        commandLine.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    std::string::size_type equals = word.find('=');
    if (word.rfind("-D", 0) == 0 && equals != std::string::npos &&
        shouldCensorJVMProperty(word.substr(2, equals - 2))) {
      word = word.substr(0, equals + 1) + REDACTED;
    }
    shown += word;
    if (blank == std::string::npos) return shown;
    shown += ' ';
    start = blank + 1;
  }
}
