#pragma once

// Read-only reader of class-file bytes, as far as the class-file load hook
// needs it: the class's own internal name, for classes the JVM defines
// without one (ClassLoader.defineClass(null, ...), JNI DefineClass(NULL, ...)).
// The instrumentation engine's reader replaces it.

#include <string>

namespace ZizoDude {

class JavaClassCodeReader {
 public:
  JavaClassCodeReader(const unsigned char* bytes, int length) : bytes_(bytes), length_(length) {}
  // The this-class name from the constant pool; false when the bytes do not
  // parse that far. Every read is bounds-checked: the bytes come from the
  // application.
  bool extractClassName(std::string& out) const;

 private:
  const unsigned char* bytes_;
  int length_;
};

}  // namespace ZizoDude
