#pragma once

#include <cstdint>
#include <string>

#include "hits/encoders/ObjectIdentityMap.h"
#include "hits/encoders/SnapshotTypes.h"
#include "hits/encoders/StringPoolEncoder.h"
#include "platform/Json.h"

class ClassCache;
namespace Zor {
class Class;
class Object;
template <class T, class Owner, bool linkToHead>
class TypedStorage;
}  // namespace Zor
class HitBabushka;

// The "objectPool" of one hit's snapshot document: each Java object the hit
// reaches, once, with its content; every reference becomes a value object
// (an OBJECT_REF, a STRING_REF through the string pool, a NULL_REF or an
// absence). Applies the recursion level limit, the per-level recording
// budget and the class rules, and hands an object's content to the array,
// fields or well-known-class encoder. Owns the hit's string pool.
//
// An object gets its index and entry before its content is encoded, so a
// reference back to it from inside (a cycle) is an OBJECT_REF. Objects are
// found again by identity, never by address: a moving collector may
// relocate them while the hit is encoded.
//
// One instance per hit, used on the hit's thread only.
class ObjectPoolEncoder {
 public:
  using CacheHandle = Zor::TypedStorage<ClassCache, Zor::Class, false>;

  explicit ObjectPoolEncoder(HitBabushka& context);
  ObjectPoolEncoder(const ObjectPoolEncoder&) = delete;
  ObjectPoolEncoder& operator=(const ObjectPoolEncoder&) = delete;

  // reason := 0 first; then index, type and reason as the object calls for.
  // False only when the object's content could not be encoded (a String
  // whose characters could not be read, a well-known class without its
  // encoder).
  bool encode(Zor::Object& obj, int* index, ValueType* type, AbsenceReason* reason);
  // Writes the value object of obj into target; false (nothing written)
  // when obj could not be encoded.
  bool encode(Zor::Object& obj, Json& target);
  bool encodeStringLiteral(const std::string& text, int* index, ValueType* type) {
    return strings_.encodeStringLiteral(text, index, type);
  }
  // True when objects of the class may be recorded; otherwise reason says
  // why not (no class cache, excluded or banned, redacted class).
  bool handleAbsenceReason(Zor::Class& cls, CacheHandle& cache, AbsenceReason* reason);
  // root "objectPool", then root "stringPool".
  void finalize(Json& root);

  int32_t recursionLevel() const { return level_; }
  int32_t maxRecursionLevel() const { return maxLevel_; }
  StringPoolEncoder& stringPool() { return strings_; }
  HitBabushka& context() { return context_; }

  // The deepest level objects are recorded at, whatever the setting says.
  static constexpr int32_t MAX_RECURSION_LEVEL = 10;

 private:
  bool encodeContent(Zor::Object& obj, Zor::Class& cls, int intrinsicType, Json& entry);

  int32_t level_ = 0;
  int32_t maxLevel_;
  ObjectIdentityMap recorded_;
  Json pool_;
  StringPoolEncoder strings_;
  HitBabushka& context_;
};
