#pragma once

// Class dumps for instrumentation debugging: the bytes of a class written
// below the configured dump folder. The relative name comes from the class
// name, which for a class defined without a name is read from the bytes the
// application supplies, so a name that could leave the folder is refused.

#include <string>

namespace Zor {

class ClassDump {
 public:
  // False for an empty name, a leading "/", or an empty, "." or ".."
  // segment: the dump would not land where its name says.
  static bool safeRelativeName(const std::string& name);
  // Writes folder + "/" + relativeName (its folders created as needed);
  // false when the name is refused or any step fails.
  static bool write(const std::string& folder, const std::string& relativeName, const unsigned char* data,
                    size_t length);
};

}  // namespace Zor
