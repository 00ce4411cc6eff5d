#include "hits/encoders/ObjectPoolEncoder.h"

#include "hits/encoders/IntrinsicManager.h"
#include "hits/encoders/ValueEncoder.h"
#include "instrumentation/ClassCache.h"
#include "jvm/Class.h"
#include "jvm/Storage.h"

bool ObjectPoolEncoder::encode(Zor::Object& obj, int* index, ValueType* type, AbsenceReason* reason) {
  *reason = NO_ABSENCE;
  if (obj == Zor::Null) {
    *index = -1;
    *type = NULL_REF;
    return true;
  }
  Zor::Class& cls = obj.type();
  if (cls != Zor::Null) {
    IntrinsicManager::CacheHandle cache(cls.storage());
    if (cache != Zor::Null && IntrinsicManager::retrieveIntrinsicType(cls, cache) == IT_STRING)
      return strings_.encode(obj, index, type);
  }
  const int64_t key = obj.uniqueKey();
  auto found = recorded_.find(key);
  if (found != recorded_.end()) {
    *index = found->second;
    *type = OBJECT_REF;
    return true;
  }
  const int i = static_cast<int>(pool_.size());
  Json& entry = pool_.add();
  recorded_[key] = i;
  entry["object_index"] = Json(i);
  entry["class_name"] = Json(cls != Zor::Null ? cls.internalName() : std::string());
  *index = i;
  *type = OBJECT_REF;
  return true;
}

bool ObjectPoolEncoder::encode(Zor::Object& obj, Json& target) {
  ValueEncoderInput input;
  int index = 0;
  if (!encode(obj, &index, &input.type, &input.reason)) return false;
  input.value.i = index;
  return ValueEncoder::encode(input, target);
}

void ObjectPoolEncoder::finalize(Json& root) {
  root["objectPool"] = pool_;
  strings_.finalize(root);
}
