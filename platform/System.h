#pragma once

#include <string>

namespace ZizoDude {

class System {
 public:
  // The first of /usr/local/bin/, /usr/local/sbin/, /opt/local/bin/,
  // /opt/local/sbin/, /usr/bin/, /usr/sbin/, /bin/, /sbin/ followed by name
  // that exists (any file type); name unchanged when none does.
  static std::string findCommand(const std::string& name);
};

}  // namespace ZizoDude
