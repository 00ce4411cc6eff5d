#pragma once

// Two small companions of the read-only class parser: an output file stream
// and a byte string. The agent itself does not use them.

#include <fstream>
#include <string>

class Stream {
 public:
  // Opens the file for writing, creating or truncating it.
  explicit Stream(const std::string& path);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool isOpen() const { return out.is_open(); }

  static const std::string endl;

 private:
  friend Stream* operator<<(Stream* s, const std::string& text);
  std::ofstream out;
};

// Writes the text and flushes; a null stream is left alone. (The text must
// be a std::string: with two built-in operands C++ never calls an overload.)
Stream* operator<<(Stream* s, const std::string& text);

class String {
 public:
  String(const char* text);
  String(const std::string& text);

  int length() const { return static_cast<int>(text.size()); }
  // The byte as a signed 8-bit value, or -1 outside the text.
  int charAt(int position) const;
  bool startsWith(const String& prefix) const;
  // Replaces in this String; answers a copy of the result.
  String replaceAll(char from, char to);
  int firstIndexOf(char c) const;
  int lastIndexOf(char c) const;
  // The bytes from begin up to end (excluded), both kept inside the text.
  String substring(int begin, int end) const;
  static String valueOf(int value);

  const std::string& str() const { return text; }
  bool operator==(const String& o) const { return text == o.text; }

 private:
  std::string text;
};
