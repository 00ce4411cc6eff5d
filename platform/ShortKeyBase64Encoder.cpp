#include "platform/ShortKeyBase64Encoder.h"

#include "platform/Base64Groups.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";

void emitPlain(std::string& out, char symbol) {
  out.push_back(symbol);
}

}  // namespace

std::string ShortKeyBase64Encoder::encode(const char* data, unsigned int length) {
  std::string out;
  if (data == nullptr || length == 0) return out;
  out.reserve((length + 2) / 3 * 4);
  Base64Groups::encode(reinterpret_cast<const unsigned char*>(data), length, kAlphabet, out, emitPlain);
  return out;
}

std::string ShortKeyBase64Encoder::encode(const std::string& data) {
  return encode(data.data(), static_cast<unsigned int>(data.size()));
}
