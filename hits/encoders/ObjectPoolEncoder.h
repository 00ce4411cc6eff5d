#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "hits/encoders/SnapshotTypes.h"
#include "hits/encoders/StringPoolEncoder.h"
#include "platform/Json.h"

namespace Zor {
class Object;
}
class HitBabushka;

// The "objectPool" of one hit's snapshot document: each Java object the hit
// reaches, once, with its content; every reference becomes a value object
// (an OBJECT_REF, a STRING_REF through the string pool, a NULL_REF or an
// absence). Owns the hit's string pool.
//
// Least form: Strings go to the string pool; any other object gets an entry
// with its class name and index and no content; no level, budget or class
// rule is applied. Replaced by the object pool encoder.
class ObjectPoolEncoder {
 public:
  explicit ObjectPoolEncoder(HitBabushka& context) : context_(context) {}
  ObjectPoolEncoder(const ObjectPoolEncoder&) = delete;
  ObjectPoolEncoder& operator=(const ObjectPoolEncoder&) = delete;

  bool encode(Zor::Object& obj, int* index, ValueType* type, AbsenceReason* reason);
  // Writes the value object of obj into target; false (nothing written)
  // when obj could not be encoded.
  bool encode(Zor::Object& obj, Json& target);
  bool encodeStringLiteral(const std::string& text, int* index, ValueType* type) {
    return strings_.encodeStringLiteral(text, index, type);
  }
  // root "objectPool", then root "stringPool".
  void finalize(Json& root);

  StringPoolEncoder& stringPool() { return strings_; }
  HitBabushka& context() { return context_; }

 private:
  std::map<int64_t, int> recorded_;
  Json pool_;
  StringPoolEncoder strings_;
  HitBabushka& context_;
};
