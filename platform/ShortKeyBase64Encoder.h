#pragma once

#include <string>

// Base64 over A-Z a-z 0-9 . - without fill characters: the text of tiny keys
// in short links, safe in a URL as it stands.
class ShortKeyBase64Encoder {
 public:
  static std::string encode(const char* data, unsigned int length);
  static std::string encode(const std::string& data);
};
