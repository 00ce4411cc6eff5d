/*
 * Writes text to a file, flushing after each piece, and offers string operations that count in
 * bytes, not characters. Positions outside the text are answered with -1 or moved inside it, and a
 * failed search gives -1.
 */
#include "classfile/ParserCompanions.h"

const std::string Stream::endl = "\n";

// Binary mode keeps line endings as given: "\n" stays one byte on Windows too.
Stream::Stream(const std::string& path) : out(path, std::ios::out | std::ios::trunc | std::ios::binary) {}

Stream::~Stream() {
  if (out.is_open()) {
    out.flush();
    out.close();
  }
}

Stream* operator<<(Stream* s, const std::string& text) {
  if (s != nullptr && s->out.is_open()) {
    s->out << text;
    s->out.flush();
  }
  // Handing the same pointer back, null included, lets writes be chained.
  return s;
}

String::String(const char* t) : text(t != nullptr ? t : "") {}

String::String(const std::string& t) : text(t) {}

int String::charAt(int position) const {
  if (position < 0 || position >= length()) {
    return -1;
  }
  // Bytes from 0x80 up come out negative: 0xE9 gives -23.
  return static_cast<int>(static_cast<signed char>(text[static_cast<size_t>(position)]));
}

bool String::startsWith(const String& prefix) const {
  // An empty prefix matches every text.
  return text.size() >= prefix.text.size() && text.compare(0, prefix.text.size(), prefix.text) == 0;
}

String String::replaceAll(char from, char to) {
  for (char& c : text) {
    if (c == from) {
      c = to;
    }
  }
  return *this;
}

int String::firstIndexOf(char c) const {
  size_t at = text.find(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int String::lastIndexOf(char c) const {
  size_t at = text.rfind(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Positions outside the text would read outside the bytes: they are brought
// inside it, and an end before the begin gives an empty String.
String String::substring(int begin, int end) const {
  // On "hello", (-2, 3) becomes 0 to 3 and gives "hel"; (4, 2) becomes 4 to 4 and gives an empty
  // String.
  int b = begin < 0 ? 0 : (begin > length() ? length() : begin);
  int e = end < b ? b : (end > length() ? length() : end);
  return String(text.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
}

String String::valueOf(int value) {
  return String(std::to_string(value));
}
