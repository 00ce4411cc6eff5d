#pragma once

// Minimal reader of HotSpot's exported type tables until the full reader
// lands: it knows no field yet, so every look-up answers "absent" and the
// layer takes the paths it takes on a JVM that lacks the field.

#include <string>

namespace Zor {
namespace VM {

class FieldEntry {
 public:
  bool valid() const { return false; }
};

class Chassis {
 public:
  FieldEntry field(const char* type, const char* field) const { return FieldEntry(); }
};

}  // namespace VM
}  // namespace Zor
