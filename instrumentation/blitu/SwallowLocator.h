#pragma once

// Swallowed exceptions: the typed catch handlers of a method that never look
// at the exception they catch, as original instruction indexes.
//
// Least form: no method is analysed; every method gets no locations (the
// method cache then keeps its shared empty list).

#include <vector>

namespace Zor {
class Method;
}  // namespace Zor

class SwallowLocator {
 public:
  // Appends the method's swallow locations: the count, then one instruction
  // index per swallowing handler (16-bit words). False when there are none
  // to be had.
  static bool createLocations(Zor::Method& method, std::vector<unsigned short>& out);
};
