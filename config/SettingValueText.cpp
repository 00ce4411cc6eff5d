#include "config/SettingValueText.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>

#include <locale.h>

#include "platform/StringUtil.h"

namespace {

// The "C" locale for the floating-point readers. Made once and kept for the
// process: readers may run on any thread until the very end.
locale_t cLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

long long readSigned(const std::string& text) {
  // strtoll skips leading white space, takes a sign and the digits up to the
  // first other character, and clamps to the nearest end of the range.
  return std::strtoll(text.c_str(), nullptr, 10);
}

unsigned long long readUnsigned(const std::string& text) {
  // strtoull negates a value after a minus sign in the unsigned type, and
  // gives the largest value when the digits overflow.
  return std::strtoull(text.c_str(), nullptr, 10);
}

std::string fixedSix(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(6);
  out << value;
  return out.str();
}

}  // namespace

void SettingValueText::fromStr(const std::string& text, bool& out) {
  out = StringUtil::toBoolean(text);
}

void SettingValueText::fromStr(const std::string& text, int& out) {
  out = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(readSigned(text))));
}

void SettingValueText::fromStr(const std::string& text, long long& out) {
  out = readSigned(text);
}

void SettingValueText::fromStr(const std::string& text, unsigned int& out) {
  out = static_cast<unsigned int>(readUnsigned(text));
}

void SettingValueText::fromStr(const std::string& text, unsigned long long& out) {
  out = readUnsigned(text);
}

void SettingValueText::fromStr(const std::string& text, float& out) {
  locale_t locale = cLocale();
  out = locale != static_cast<locale_t>(0) ? strtof_l(text.c_str(), nullptr, locale)
                                           : std::strtof(text.c_str(), nullptr);
}

void SettingValueText::fromStr(const std::string& text, double& out) {
  locale_t locale = cLocale();
  out = locale != static_cast<locale_t>(0) ? strtod_l(text.c_str(), nullptr, locale)
                                           : std::strtod(text.c_str(), nullptr);
}

void SettingValueText::fromStr(const std::string& text, std::string& out) {
  out = text;
}

std::string SettingValueText::toStr(bool value) {
  return StringUtil::fromBoolean(value);
}
std::string SettingValueText::toStr(int value) {
  return std::to_string(value);
}
std::string SettingValueText::toStr(long long value) {
  return std::to_string(value);
}
std::string SettingValueText::toStr(unsigned int value) {
  return std::to_string(value);
}
std::string SettingValueText::toStr(unsigned long long value) {
  return std::to_string(value);
}
std::string SettingValueText::toStr(float value) {
  return fixedSix(value);
}
std::string SettingValueText::toStr(double value) {
  return fixedSix(value);
}
std::string SettingValueText::toStr(const std::string& value) {
  return value;
}
