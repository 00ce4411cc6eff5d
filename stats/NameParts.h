#pragma once

// Parts of class names the ban test looks for: each plain, or needing a hex
// digit right after it. Held as a tree of their bytes, so that a name is
// walked once against every part: the class-load hook asks for each class
// the JVM loads, and comparing a name with each of some forty texts in
// turn cost ~5,600 instructions a class.

#include <cstdint>
#include <string_view>
#include <vector>

class NameParts {
 public:
  NameParts();

  // A part; an empty hex-followed part is ignored (an empty plain one
  // starts and occurs in every name).
  void add(std::string_view part, bool hexFollowed);
  void clear();

  // Some plain part starts the name, or some hex-followed part starts it
  // and a hex digit follows it there.
  bool starts(std::string_view name) const;
  // The same at any position of the name.
  bool occurs(std::string_view name) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> next;
    bool plainEnd = false;
    bool hexEnd = false;
  };
  bool startsAt(std::string_view name, size_t at) const;

  std::vector<Node> nodes_;
  // Which bytes begin some part: most positions of a name are passed over
  // by one look-up.
  uint64_t firstBytes_[4] = {};
};
