#pragma once

#include <string>
#include <vector>

namespace HitV5 {
class PHitV5;
}

namespace TestCollector {

// A hit for reading on a terminal: its kind's header (exception, log event,
// custom event, HTTP error or breakpoint) with the event's object, the
// thread's thread-local maps, then each recorded frame (class, method,
// instruction index, source file) with the locals of the frames the
// snapshot recorded. Values come
// from the snapshot document: strings rebuilt from its string pool, objects
// by class and fields, arrays and lists by elements, maps and sets by
// entries, threads by name and id, other well-known classes by their value.
// Objects nest at most kMaxDepth levels; an object met again inside itself
// is shown by its pool index.
class HitPrinter {
 public:
  static constexpr int kMaxDepth = 4;
  static std::vector<std::string> describe(const HitV5::PHitV5& hit);
};

}  // namespace TestCollector
