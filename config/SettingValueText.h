#pragma once

#include <string>

// The text forms of the registry's eight value types. Reading never fails:
// text that holds no value gives zero (false, the empty text). Numbers are
// read and written in the "C" locale whatever locale the JVM has set, so a
// "0.5" in a settings file means one half on every machine.
struct SettingValueText {
  // "true" in any letter case, or "1".
  static void fromStr(const std::string& text, bool& out);
  // A decimal integer read as 64-bit signed (clamped to its range), then its
  // low 32 bits: "4294967297" gives 1.
  static void fromStr(const std::string& text, int& out);
  static void fromStr(const std::string& text, long long& out);
  // A decimal integer read as 64-bit unsigned, a leading minus negating it
  // modulo 2^64, then its low 32 bits: "-1" gives 4294967295.
  static void fromStr(const std::string& text, unsigned int& out);
  static void fromStr(const std::string& text, unsigned long long& out);
  // Decimal or hexadecimal floating point, inf and nan.
  static void fromStr(const std::string& text, float& out);
  static void fromStr(const std::string& text, double& out);
  static void fromStr(const std::string& text, std::string& out);

  static std::string toStr(bool value);
  static std::string toStr(int value);
  static std::string toStr(long long value);
  static std::string toStr(unsigned int value);
  static std::string toStr(unsigned long long value);
  // Fixed notation with six decimals: one half is "0.500000".
  static std::string toStr(float value);
  static std::string toStr(double value);
  static std::string toStr(const std::string& value);
};
