#pragma once

#include <cstring>
#include <string>

namespace ZizoDude {

// text + ": " + the error's description + ". Error number: " + the number:
// the form of every logged system-call failure of the process layer.
inline std::string errnoText(const std::string& text, int error) {
  char buffer[256];
  // GNU strerror_r: thread-safe, returns either buffer or a static text.
  const char* description = ::strerror_r(error, buffer, sizeof(buffer));
  return text + ": " + description + ". Error number: " + std::to_string(error);
}

}  // namespace ZizoDude
