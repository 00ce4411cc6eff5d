#pragma once

#include <cstdint>
#include <string>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Class;
class Context;
}  // namespace Zor

// A java.util.LinkedList (and every subclass) as its leading elements,
// walked along its node chain. Three layouts, numbered by the head field the
// class declares: 0 "header" and 2 "voidLink" start at a sentinel node and
// are circular, 1 "first" is a linear chain ending in null. The walk ends
// at the end of the chain, at the list's count or at the element limit,
// whichever comes first, so a list changed while it is read cannot keep it
// going.
class LinkedListEncoder : public IntrinsicEncoder {
 public:
  // By layout: the head field, the node class (inside the list's package)
  // and the node's element field.
  static const std::string HEADER_NAME[3];
  static const std::string JAVA_NODE_NAME[3];
  static const std::string ELEMENT_NAME[3];

  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;

  static void initJavaOffsets(Zor::Context* ctx);
  // The same on a class "LinkedList" of another package: the tests'
  // stand-ins of layouts no JDK here has.
  static void initJavaOffsets(Zor::Context* ctx, const std::string& package);
  // The index of the first of `names` that the class declares, in the
  // JVM's field order; fallback when none (or no field list).
  static int checkJavaVersion(Zor::Class& cls, const std::string* names, int count, int fallback);
  static void registerIntrinsic();

  static bool linkedListSkipFirstNode;
  static int64_t j_linkedList_header_offset;
  static int64_t j_linkedList_size_offset;
  static int64_t j_linkedList_node_item_offset;
  static int64_t j_linkedList_node_next_offset;
};
