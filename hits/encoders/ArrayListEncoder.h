#pragma once

#include <cstdint>
#include <string>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.util.ArrayList (and every subclass) as its leading elements, read
// from its backing array. Two layouts: "elementData" with "size" (the
// standard one), or "array" with the elements between "firstIndex" and
// "lastIndex". No element beyond the backing array's end is read, whatever
// the count says (the list may be changing while it is read).
class ArrayListEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;

  static void initJavaOffsets(Zor::Context* ctx);
  // The same on a class "ArrayList" of another package: the tests'
  // stand-ins of layouts no JDK here has.
  static void initJavaOffsets(Zor::Context* ctx, const std::string& package);
  static void registerIntrinsic();

  static bool element_data_field_present;
  static int64_t arrayList_elementData_offset;
  static int64_t arrayList_size_offset;
  static int64_t j_arrayList_array_offset;
  static int64_t j_arrayList_first_index_offset;
  static int64_t j_arrayList_last_index_offset;
};
