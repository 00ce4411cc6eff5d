#pragma once

// The handle of a java.lang.String, pairing the Java string with its native
// text (JNI modified UTF-8) and making each side from the other only when it
// is asked for: most uses are one-sided (names passed to Java, strings read
// from Java), so the other side's JNI call is never made.

#include "jvm/Handles.h"

#include <cstdint>
#include <string>

namespace Zor {

class String {
 public:
  explicit String(Context* ctx);
  String(Context* ctx, const std::string& text);
  String(Context* ctx, const char* text);
  // Takes ownership of the reference (JNI natives wrap their arguments so).
  String(Context* ctx, void* jstring);
  String(Returnable<String> r);
  String(const OwnershipPasser<String>& passer);
  String(Castable<String> view);
  String(Context* ctx, const Shared<String>& shared);
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  ~String();

  // The text, read once; "" when unavailable.
  const char* c_str();
  operator const std::string&();
  // The Java string, made once; null when unavailable.
  operator void*();
  operator Objectable();
  bool operator==(const _::BaseNull&);
  bool operator!=(const _::BaseNull& n) { return !(*this == n); }

  String& operator=(const std::string& text);
  String& operator=(const _::BaseNull&);
  String& operator=(Returnable<String> r);
  String& operator=(Object& obj);
  void takeOwnership() { flags_ |= kOwner; }
  // The Java string for a native's result; the handle no longer deletes it.
  jstring makeReturnable();

  Context* context() const { return ctx_; }

 private:
  enum : uint8_t { kOwner = 1, kJavaSettled = 2, kJavaValid = 4, kTextSettled = 8, kTextValid = 16 };
  void makeJava();
  void readText();
  void releaseOwned();

  uint8_t flags_;
  Context* ctx_;
  jstring ref_;
  std::string text_;
};

}  // namespace Zor
