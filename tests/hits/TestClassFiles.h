#pragma once

// Classes the JVM tests of hit capture define from bytes they write.

#include "JvmTest.h"

#include <jni.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A class file with no methods: name, superclass, access flags and fields
// (name, descriptor) in the given order. Enough for a class that is only
// looked at, never instantiated.
inline std::vector<unsigned char> classFile(const std::string& name, const std::string& super,
                                            uint16_t access,
                                            const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<unsigned char> out;
  auto u1 = [&out](unsigned v) { out.push_back(static_cast<unsigned char>(v)); };
  auto u2 = [&u1](unsigned v) {
    u1(v >> 8);
    u1(v & 0xFF);
  };
  std::vector<std::string> utf8;
  auto constant = [&utf8](const std::string& text) {
    for (size_t i = 0; i < utf8.size(); ++i)
      if (utf8[i] == text) return static_cast<unsigned>(i + 1);
    utf8.push_back(text);
    return static_cast<unsigned>(utf8.size());
  };
  constant(name);
  constant(super);
  std::vector<std::pair<unsigned, unsigned>> fieldRefs;
  for (const auto& field : fields) fieldRefs.push_back({constant(field.first), constant(field.second)});
  // Utf8 entries 1..n, then the two Class entries.
  const unsigned thisClass = static_cast<unsigned>(utf8.size()) + 1;
  u1(0xCA), u1(0xFE), u1(0xBA), u1(0xBE);
  u2(0), u2(52);
  u2(static_cast<unsigned>(utf8.size()) + 3);
  for (const std::string& text : utf8) {
    u1(1);
    u2(static_cast<unsigned>(text.size()));
    for (char c : text) u1(static_cast<unsigned char>(c));
  }
  u1(7), u2(1);  // this class: utf8 #1
  u1(7), u2(2);  // superclass: utf8 #2
  u2(access);
  u2(thisClass), u2(thisClass + 1);
  u2(0);  // interfaces
  u2(static_cast<unsigned>(fieldRefs.size()));
  for (const auto& ref : fieldRefs) u2(0x0001), u2(ref.first), u2(ref.second), u2(0);
  u2(0), u2(0);  // methods, attributes
  return out;
}

// A class of the tests, defined once in the boot loader.
inline jclass defineOnce(const char* name, const std::vector<unsigned char>& bytes) {
  JNIEnv* jni = jvmtest::env();
  jclass found = jni->FindClass(name);
  if (found != nullptr) return found;
  jni->ExceptionClear();
  jclass cls = jni->DefineClass(name, nullptr, reinterpret_cast<const jbyte*>(bytes.data()),
                                static_cast<jsize>(bytes.size()));
  if (jni->ExceptionCheck()) {
    jni->ExceptionDescribe();
    jni->ExceptionClear();
  }
  return cls;
}
