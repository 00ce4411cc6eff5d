#pragma once

#include <string>

// Java class-name forms and the recognition of classes the JVM generates.
class JavaUtil {
 public:
  // Every "." replaced by "/".
  static std::string toInternalClassName(const std::string& name);
  // A descriptor "Lname;" loses its wrapper; with dotted, "/" becomes ".".
  static std::string classNameFromThing(const std::string& text, bool dotted);
  // The text after the last "/"; the whole name when it has none.
  static std::string toSimpleClassName(const std::string& name);
  // Names such as "Foo$$Lambda$14/1234" that the JVM gives lambda classes:
  // the last "$Lambda$", then digits, "/" and at least one digit.
  static bool isLambdaGeneratedClassName(const std::string& name);
  // Hidden classes: the text from the last "." begins with ".0x".
  static bool isJavaHiddenClass(const std::string& name);
};
