#include "config/java/JVMPropertyCensor.h"

#include <Poco/URI.h>

#include <exception>

#include "config/EnvOptions.h"
#include "platform/StringUtil.h"

namespace {

const char* const kProtectedJVMPropertyInfixes[] = {"user", "pass", "pwd", "cred", "key", "token"};

// Where the hidden texts go while a value is shown: null when only the shown
// text is wanted.
using HiddenTexts = std::vector<std::string>*;

void noteHidden(HiddenTexts hidden, const std::string& text) {
  if (hidden != nullptr) hidden->push_back(text);
}

// The value of "<prefix><name>=<value>" hidden when the name names a secret;
// false when the argument has not that form.
bool hideNamedValue(const std::string& argument, const char* prefix, std::string& shown, HiddenTexts hidden) {
  const std::string start(prefix);
  if (argument.compare(0, start.size(), start) != 0) return false;
  const std::string::size_type equals = argument.find('=', start.size());
  if (equals == std::string::npos) return false;
  if (!JVMPropertyCensor::shouldCensorJVMProperty(argument.substr(start.size(), equals - start.size())))
    return false;
  shown = argument.substr(0, equals + 1) + JVMPropertyCensor::REDACTED;
  noteHidden(hidden, argument.substr(equals + 1));
  return true;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string showUrlPasswords(const std::string& text, HiddenTexts hidden) {
  std::string::size_type scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  std::string shown;
  std::string::size_type copied = 0;
  while (scheme != std::string::npos) {
    const std::string::size_type authority = scheme + 3;
    // The authority ends where the path, query or fragment begins; its user
    // part ends at its last "@" (a password with an "@" not percent-encoded
    // stays hidden whole).
    std::string::size_type end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !isBlank(text[end]))
      ++end;
    const std::string::size_type at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority) {
      const std::string::size_type colon = text.find(':', authority);
      if (colon != std::string::npos && colon < at) {
        shown += text.substr(copied, colon + 1 - copied) + JVMPropertyCensor::REDACTED;
        copied = at;
        const std::string password = text.substr(colon + 1, at - colon - 1);
        noteHidden(hidden, password);
        // The program that opens the URL sees its password decoded: "p%40ss"
        // is "p@ss" in the driver's strings.
        if (hidden != nullptr && password.find('%') != std::string::npos) {
          std::string decoded;
          try {
            Poco::URI::decode(password, decoded);
          } catch (const std::exception&) {
            decoded.clear();
          }
          if (!decoded.empty() && decoded != password) hidden->push_back(decoded);
        }
      }
    }
    scheme = text.find("://", authority);
  }
  return shown + text.substr(copied);
}

std::string showOptionList(const std::string& items, HiddenTexts hidden) {
  std::string shown;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type comma = items.find(',', start);
    std::string piece = items.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string::size_type equals = piece.find('=');
    if (equals != std::string::npos && JVMPropertyCensor::shouldCensorJVMProperty(piece.substr(0, equals))) {
      noteHidden(hidden, piece.substr(equals + 1));
      piece = piece.substr(0, equals + 1) + JVMPropertyCensor::REDACTED;
    } else {
      piece = showUrlPasswords(piece, hidden);
    }
    shown += piece;
    if (comma == std::string::npos) return shown;
    shown += ',';
    start = comma + 1;
  }
}

std::string showArgument(const std::string& argument, HiddenTexts hidden) {
  std::string shown;
  if (hideNamedValue(argument, "-D", shown, hidden) || hideNamedValue(argument, "--", shown, hidden))
    return shown;
  for (const char* agent : {"-agentpath:", "-agentlib:"}) {
    if (!StringUtil::startsWith(argument, agent)) continue;
    // The library's path or name ends at the first "=": the agent's options
    // follow, the token among them.
    const std::string::size_type equals = argument.find('=');
    if (equals == std::string::npos) break;
    return showUrlPasswords(argument.substr(0, equals + 1), hidden) +
           showOptionList(argument.substr(equals + 1), hidden);
  }
  return showUrlPasswords(argument, hidden);
}

std::string showCommandLine(const std::string& commandLine, HiddenTexts hidden) {
  std::string shown;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type blank = commandLine.find(' ', start);
    shown += showArgument(
        commandLine.substr(start, blank == std::string::npos ? std::string::npos : blank - start), hidden);
    if (blank == std::string::npos) return shown;
    shown += ' ';
    start = blank + 1;
  }
}

std::string showValue(const std::string& name, const std::string& value, HiddenTexts hidden) {
  if (JVMPropertyCensor::shouldCensorJVMProperty(name)) {
    noteHidden(hidden, value);
    return JVMPropertyCensor::REDACTED;
  }
  static const std::string argsKey = EnvOptions::keyOfVariable(EnvOptions::UNITED_ENV_VAR_FOR_ARGS);
  if (name == EnvOptions::UNITED_ENV_VAR_FOR_ARGS || name == argsKey) return showOptionList(value, hidden);
  return showCommandLine(value, hidden);
}

}  // namespace

const char* const JVMPropertyCensor::REDACTED = "[REDACTED]";

bool JVMPropertyCensor::shouldCensorJVMProperty(const std::string& name) {
  for (const char* infix : kProtectedJVMPropertyInfixes) {
    if (StringUtil::containsIgnoreCase(name, infix)) return true;
  }
  return false;
}

std::string JVMPropertyCensor::displayValue(const std::string& name, const std::string& value) {
  return showValue(name, value, nullptr);
}

std::string JVMPropertyCensor::displayOptionList(const std::string& items) {
  return showOptionList(items, nullptr);
}

std::string JVMPropertyCensor::displayArgument(const std::string& argument) {
  return showArgument(argument, nullptr);
}

std::string JVMPropertyCensor::displayCommandLine(const std::string& commandLine) {
  return showCommandLine(commandLine, nullptr);
}

std::string JVMPropertyCensor::hideUrlPasswords(const std::string& text) {
  return showUrlPasswords(text, nullptr);
}

void JVMPropertyCensor::hiddenInValue(const std::string& name, const std::string& value,
                                      std::vector<std::string>& out) {
  showValue(name, value, &out);
}

void JVMPropertyCensor::hiddenInArgument(const std::string& argument, std::vector<std::string>& out) {
  showArgument(argument, &out);
}
