#pragma once

#include <string>

namespace Base64Groups {

// Standard Base64 grouping (most significant bit first, 6 bits a symbol) of
// the bytes through the given 64-character alphabet, without fill
// characters. Each symbol is handed to emit, which appends it to out.
template <typename Emit>
void encode(const unsigned char* data, unsigned int length, const char* alphabet, std::string& out,
            Emit emit) {
  unsigned int i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned int bits = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    emit(out, alphabet[(bits >> 18) & 63]);
    emit(out, alphabet[(bits >> 12) & 63]);
    emit(out, alphabet[(bits >> 6) & 63]);
    emit(out, alphabet[bits & 63]);
  }
  unsigned int rest = length - i;
  if (rest == 1) {
    unsigned int bits = data[i] << 16;
    emit(out, alphabet[(bits >> 18) & 63]);
    emit(out, alphabet[(bits >> 12) & 63]);
  } else if (rest == 2) {
    unsigned int bits = (data[i] << 16) | (data[i + 1] << 8);
    emit(out, alphabet[(bits >> 18) & 63]);
    emit(out, alphabet[(bits >> 12) & 63]);
    emit(out, alphabet[(bits >> 6) & 63]);
  }
}

}  // namespace Base64Groups
