#include "jvm/JVMDetector.h"

#include <cctype>
#include <cstring>

#include "jvm/VMInstance.h"
#include "jvm/hotspot/Chassis.h"

namespace {

const char kVersionType[] = "Abstract_VM_Version";
const char kVersionField[] = "_s_internal_vm_info_string";

// The digits at `at`, or -1.
int numberAt(const std::string& text, size_t at) {
  int value = -1;
  for (size_t i = at; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value < 100000;
       ++i) {
    value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
  }
  return value;
}

}  // namespace

int JVMDetector::majorVersion() {
  return majorVersion(Zor::VM::Instance::inst()->chassis());
}

int JVMDetector::majorVersion(const Zor::VM::Chassis& chassis) {
  return parseMajorVersion(versionText(chassis));
}

std::string JVMDetector::versionText(const Zor::VM::Chassis& chassis) {
  Zor::VM::FieldEntry field = chassis.field(kVersionType, kVersionField);
  if (!field.valid() || !field.isStatic() || field.offset() == 0) return "";
  // A static field's entry holds the address of the variable, which points to the text.
  const char* text = nullptr;
  std::memcpy(&text, reinterpret_cast<const void*>(static_cast<uintptr_t>(field.offset())), sizeof text);
  return text != nullptr ? std::string(text) : std::string();
}

int JVMDetector::parseMajorVersion(const std::string& text) {
  size_t at = text.find("JRE (");
  if (at == std::string::npos) return -1;
  at += 5;
  int first = numberAt(text, at);
  if (first == 1 && at + 1 < text.size() && text[at + 1] == '.') return numberAt(text, at + 2);
  return first;
}

void JVMDetector::logJavaVersion() {
  const Zor::VM::Chassis& chassis = Zor::VM::Instance::inst()->chassis();
  if (!chassis.field(kVersionType, kVersionField).valid()) {
    Zor::VM::Instance::inst()->zorError(
        std::string("Can't find the field: ") + kVersionType + "." + kVersionField, false);
    return;
  }
  Zor::VM::Instance::inst()->zorInfo("VM Info: " + versionText(chassis), false);
}
