#pragma once

#include <cstdint>
#include <string>

// The data-redaction code of a class, asked once when its class cache is
// made: 0 not redacted, 1 the class is listed, 2 its package is. The
// redaction manager lives in a higher layer and installs itself here once its
// settings are loaded; until then (and in unit tests) no class is redacted.
class ClassCensor {
 public:
  virtual ~ClassCensor() = default;
  virtual uint16_t shouldCensorClass(const std::string& internalName) const = 0;

  // The installed answer for the internal class name, 0 with none installed.
  static uint16_t codeFor(const std::string& internalName);
  // nullptr restores the answer 0.
  static void install(const ClassCensor* censor);
};
