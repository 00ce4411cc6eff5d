#include "platform/StringHasher.h"

#include "platform/UniversalBase64Encoder.h"

std::string StringHasher::toSymbol(const std::string& text) const {
  return toSymbol(hash64(text));
}

std::string StringHasher::toSymbol(long long value) const {
  return UniversalBase64Encoder::encode(value, 'U');
}
