#include "config/java/JVMPropertyCensor.h"

#include <Poco/URI.h>

#include <exception>

#include "config/EnvOptions.h"
#include "platform/StringUtil.h"

namespace {

// The display rule's words: a name holding one, in any case, is shown hidden.
const char* const kDisplayedHiddenInfixes[] = {"user", "pass", "pwd", "cred", "key", "token", "secret"};

// The credential rule's words, matched against a name's last word: those
// that are a credential only on their own ("bypass" and "compass" are not),
const char* const kCredentialWords[] = {"pass", "pwd", "cred", "creds", "secretkey"};
// the endings that make one alone or glued to other words ("dbpassword",
// "authtoken", "clientsecret"),
const char* const kCredentialEndings[] = {"password",   "passwd",      "passphrase", "secret",    "token",
                                          "credential", "credentials", "apikey",     "privatekey"};
// and the earlier words that make a last word "key" one ("api.key",
// "privateKey", "aws.secret.access.key"), which alone names a key store's
// entry or a map's key as well.
const char* const kKeyQualifiers[] = {"api", "private", "secret"};

bool isAsciiLower(char c) {
  return c >= 'a' && c <= 'z';
}

bool isAsciiUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool isAsciiAlphanumeric(char c) {
  return isAsciiLower(c) || isAsciiUpper(c) || (c >= '0' && c <= '9');
}

// The name's words, lower-cased: cut at every other character and between a
// lower-case letter and an upper-case one.
std::vector<std::string> nameWords(const std::string& name) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool cut = !isAsciiAlphanumeric(c) || (i > 0 && isAsciiUpper(c) && isAsciiLower(name[i - 1]));
    if (cut && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
    if (isAsciiAlphanumeric(c)) word += isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

template <size_t N>
bool isOneOf(const std::string& word, const char* const (&table)[N]) {
  for (const char* entry : table) {
    if (word == entry) return true;
  }
  return false;
}

// One reading of the inputs: the rule that tells a secret's name, and where
// the hidden texts go (null when only the shown text is wanted).
struct Reading {
  bool (*secretName)(const std::string& name);
  std::vector<std::string>* hidden;

  void note(const std::string& text) const {
    if (hidden != nullptr) hidden->push_back(text);
  }
};

const Reading kDisplay{&JVMPropertyCensor::shouldCensorJVMProperty, nullptr};

Reading collecting(std::vector<std::string>& out) {
  return {&JVMPropertyCensor::namesCredential, &out};
}

// The value of "<prefix><name>=<value>" hidden when the name names a secret;
// false when the argument has not that form.
bool hideNamedValue(const std::string& argument, const char* prefix, std::string& shown,
                    const Reading& reading) {
  const std::string start(prefix);
  if (argument.compare(0, start.size(), start) != 0) return false;
  const std::string::size_type equals = argument.find('=', start.size());
  if (equals == std::string::npos) return false;
  if (!reading.secretName(argument.substr(start.size(), equals - start.size()))) return false;
  shown = argument.substr(0, equals + 1) + JVMPropertyCensor::REDACTED;
  reading.note(argument.substr(equals + 1));
  return true;
}

// A bare "--name" whose name names a secret: the argument after it is its
// value.
bool takesSecretValue(const std::string& argument, const Reading& reading) {
  return argument.size() > 2 && StringUtil::startsWith(argument, "--") &&
         argument.find('=') == std::string::npos && reading.secretName(argument.substr(2));
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string showUrlPasswords(const std::string& text, const Reading& reading) {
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
        reading.note(password);
        // The program that opens the URL sees its password decoded: "p%40ss"
        // is "p@ss" in the driver's strings.
        if (reading.hidden != nullptr && password.find('%') != std::string::npos) {
          std::string decoded;
          try {
            Poco::URI::decode(password, decoded);
          } catch (const std::exception&) {
            decoded.clear();
          }
          if (!decoded.empty() && decoded != password) reading.note(decoded);
        }
      }
    }
    scheme = text.find("://", authority);
  }
  return shown + text.substr(copied);
}

std::string showOptionList(const std::string& items, const Reading& reading) {
  std::string shown;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type comma = items.find(',', start);
    std::string piece = items.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string::size_type equals = piece.find('=');
    if (equals != std::string::npos && reading.secretName(piece.substr(0, equals))) {
      reading.note(piece.substr(equals + 1));
      piece = piece.substr(0, equals + 1) + JVMPropertyCensor::REDACTED;
    } else {
      piece = showUrlPasswords(piece, reading);
    }
    shown += piece;
    if (comma == std::string::npos) return shown;
    shown += ',';
    start = comma + 1;
  }
}

std::string showArgument(const std::string& argument, const Reading& reading) {
  std::string shown;
  if (hideNamedValue(argument, "-D", shown, reading) || hideNamedValue(argument, "--", shown, reading))
    return shown;
  for (const char* agent : {"-agentpath:", "-agentlib:"}) {
    if (!StringUtil::startsWith(argument, agent)) continue;
    // The library's path or name ends at the first "=": the agent's options
    // follow, the token among them.
    const std::string::size_type equals = argument.find('=');
    if (equals == std::string::npos) break;
    return showUrlPasswords(argument.substr(0, equals + 1), reading) +
           showOptionList(argument.substr(equals + 1), reading);
  }
  return showUrlPasswords(argument, reading);
}

std::vector<std::string> showArguments(const std::vector<std::string>& arguments, const Reading& reading) {
  std::vector<std::string> shown;
  shown.reserve(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    shown.push_back(showArgument(arguments[i], reading));
    if (i + 1 == arguments.size() || !takesSecretValue(arguments[i], reading)) continue;
    const std::string& value = arguments[i + 1];
    if (value.empty() || value[0] == '-') continue;
    reading.note(value);
    shown.push_back(JVMPropertyCensor::REDACTED);
    ++i;
  }
  return shown;
}

std::string showCommandLine(const std::string& commandLine, const Reading& reading) {
  // Cut at every blank, empty arguments kept, so that the line is joined
  // back as it was.
  std::vector<std::string> arguments;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type blank = commandLine.find(' ', start);
    arguments.push_back(
        commandLine.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  const std::vector<std::string> shown = showArguments(arguments, reading);
  std::string line = shown.front();
  for (size_t i = 1; i < shown.size(); ++i) line += ' ' + shown[i];
  return line;
}

std::string showValue(const std::string& name, const std::string& value, const Reading& reading) {
  if (reading.secretName(name)) {
    reading.note(value);
    return JVMPropertyCensor::REDACTED;
  }
  static const std::string argsKey = EnvOptions::keyOfVariable(EnvOptions::UNITED_ENV_VAR_FOR_ARGS);
  if (name == EnvOptions::UNITED_ENV_VAR_FOR_ARGS || name == argsKey) return showOptionList(value, reading);
  return showCommandLine(value, reading);
}

}  // namespace

const char* const JVMPropertyCensor::REDACTED = "[REDACTED]";

bool JVMPropertyCensor::shouldCensorJVMProperty(const std::string& name) {
  for (const char* infix : kDisplayedHiddenInfixes) {
    if (StringUtil::containsIgnoreCase(name, infix)) return true;
  }
  return false;
}

bool JVMPropertyCensor::namesCredential(const std::string& name) {
  const std::vector<std::string> words = nameWords(name);
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (isOneOf(last, kCredentialWords)) return true;
  for (const char* ending : kCredentialEndings) {
    if (StringUtil::endsWith(last, ending)) return true;
  }
  if (last != "key") return false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (isOneOf(words[i], kKeyQualifiers)) return true;
  }
  return false;
}

std::string JVMPropertyCensor::displayValue(const std::string& name, const std::string& value) {
  return showValue(name, value, kDisplay);
}

std::string JVMPropertyCensor::displayOptionList(const std::string& items) {
  return showOptionList(items, kDisplay);
}

std::string JVMPropertyCensor::displayArgument(const std::string& argument) {
  return showArgument(argument, kDisplay);
}

std::vector<std::string> JVMPropertyCensor::displayArguments(const std::vector<std::string>& arguments) {
  return showArguments(arguments, kDisplay);
}

std::string JVMPropertyCensor::displayCommandLine(const std::string& commandLine) {
  return showCommandLine(commandLine, kDisplay);
}

std::string JVMPropertyCensor::hideUrlPasswords(const std::string& text) {
  return showUrlPasswords(text, kDisplay);
}

void JVMPropertyCensor::credentialsInValue(const std::string& name, const std::string& value,
                                           std::vector<std::string>& out) {
  showValue(name, value, collecting(out));
}

void JVMPropertyCensor::credentialsInArguments(const std::vector<std::string>& arguments,
                                               std::vector<std::string>& out) {
  showArguments(arguments, collecting(out));
}
