#pragma once

namespace ZizoDude {

// Facts about processes: the own one and others, read from the kernel.
class ProcessImpl {
 public:
  // The id of the own process.
  static int id();
};

}  // namespace ZizoDude
