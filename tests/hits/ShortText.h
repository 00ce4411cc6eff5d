#pragma once

#include <string>
#include <vector>

namespace short_text {

// Decodes the short Base64 text of a tiny key independently of the agent's
// encoder (URL-safe alphabet with "." and "-", no padding); empty on a symbol
// outside the alphabet.
inline std::vector<unsigned char> decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
  std::vector<unsigned char> out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    std::string::size_type v = alphabet.find(c);
    if (v == std::string::npos) return {};
    bits = (bits << 6) | static_cast<unsigned int>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace short_text
