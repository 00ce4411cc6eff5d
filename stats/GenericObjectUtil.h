#pragma once

#include <cstdint>
#include <string>

#include "protocol/messages/Util.pb.h"

// Builders of one node of a generic-object tree each: they set the node's
// name (when not empty), its type and the values given, and never create or
// attach nodes: the caller appends the node to its parent's fields first.
class GenericObjectUtil {
 public:
  static void initObject(Util::PGenericObject* obj, Util::PGenericObjectType type, const std::string& name);
  static void initObjectFields(Util::PGenericObject* obj, const std::string& name);
  static void initLongValue(Util::PGenericObject* obj, const std::string& name);
  static void initLongValue(Util::PGenericObject* obj, const std::string& name, int64_t value);
  static void initLongValue(Util::PGenericObject* obj, const std::string& name, int64_t value,
                            Util::PGenericObjectMeasurementUnit unit);
  static void initStringValue(Util::PGenericObject* obj, const std::string& name);
  static void initStringValue(Util::PGenericObject* obj, const std::string& name, const std::string& value,
                              bool requiresDuzara);
  static void initStringArr(Util::PGenericObject* obj, const std::string& name, bool requiresDuzara);
  static void initBooleanValue(Util::PGenericObject* obj, const std::string& name);
  static void initBooleanValue(Util::PGenericObject* obj, const std::string& name, bool value);
  static void initDoubleValue(Util::PGenericObject* obj, const std::string& name);
  static void initDoubleValue(Util::PGenericObject* obj, const std::string& name, double value);
  static void initDoubleValue(Util::PGenericObject* obj, const std::string& name, double value,
                              Util::PGenericObjectMeasurementUnit unit);
};
