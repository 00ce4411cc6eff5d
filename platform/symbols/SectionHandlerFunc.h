#pragma once

namespace ZizoDude {

// Visitor of one machine-code section of a loaded library.
class SectionHandlerFunc {
 public:
  virtual ~SectionHandlerFunc() = default;
  // Called with the section's address in memory and its size; false stops the walk.
  virtual bool operator()(unsigned char* address, int size) = 0;
};

}  // namespace ZizoDude
