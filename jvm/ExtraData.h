#pragma once

#include "jvm/Handles.h"

namespace Zor {

// The extra facts that field, local-variable and object handles carry along
// with a reference: always empty. Object handles and frame reads accept it
// without using it.
class ExtraData {
 public:
  bool operator==(const _::BaseNull&) const { return true; }
  static const ExtraData invalid;
};

}  // namespace Zor
