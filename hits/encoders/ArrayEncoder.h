#pragma once

namespace Zor {
class Object;
}
class Json;
class ObjectPoolEncoder;

// Writes the leading elements of an object array into the "array" member
// of its pool entry: each element's value object through the object pool,
// at most the element limit, stopping at the first element the pool cannot
// encode.
class ArrayEncoder {
 public:
  static bool encode(Zor::Object& array, ObjectPoolEncoder& pool, Json& member);
  // actualLength: the size the caller reports (a list's size over its
  // longer backing array).
  static bool encode(Zor::Object& array, ObjectPoolEncoder& pool, Json& member, int actualLength);
  // The same from element `first` on (a list whose elements start further
  // in its backing array). Nothing beyond the array's end is read, whatever
  // the caller reports.
  static bool encode(Zor::Object& array, ObjectPoolEncoder& pool, Json& member, int actualLength, int first);
};
