#pragma once

// Read-only reader of class-file bytes: the class's own internal name or its
// superclass's, straight from the constant pool without building a class
// model. The class-file load hook uses it for classes the JVM defines without
// a name (ClassLoader.defineClass(null, ...), JNI DefineClass(NULL, ...)),
// the capture engine's transformer to learn each class's superclass. The
// bytes come from the application: every read is checked against the end.

#include <string>

namespace ZizoDude {

class JavaClassCodeReader {
 public:
  JavaClassCodeReader(const unsigned char* data, int length);

  // The this-class name, as the Utf8 entry holds it (not decoded).
  bool extractClassName(std::string& name);
  // The superclass name; empty for java/lang/Object, which alone may have none.
  bool extractParentClassName(std::string& name);
  bool extractClassName(std::string& name, bool parent);

  bool readU1(unsigned char& value);
  bool readU2(unsigned short& value);
  bool readU4(unsigned int& value);
  bool skip(int count);

  // Data bytes after the tag of a constant-pool entry; -1 for a tag the
  // class-file format does not define. A Utf8's are its 2-byte length only.
  static int ConstPoolJump(unsigned char tag);

 private:
  const unsigned char* start_;
  const unsigned char* end_;
  const unsigned char* cursor_;
};

}  // namespace ZizoDude
