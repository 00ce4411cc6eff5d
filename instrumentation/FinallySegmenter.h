#pragma once

// Finally segments: for every catch-anything handler of a method, the
// stretch from the handler's start to the athrow that rethrows. A hit whose
// catch frame lies in such a stretch has not been handled yet.
//
// Least form: no method is scanned; every method is treated as having no
// finally handlers (the method cache then keeps its shared empty list).

#include <vector>

namespace Zor {
class Method;
}  // namespace Zor

class FinallySegmenter {
 public:
  // Fills `out` with the method's segment list: the count, then a start and
  // an end per segment (16-bit words). False when the method is to be
  // treated as having no finally handlers.
  static bool createSegments(Zor::Method& method, std::vector<unsigned short>& out);
};
