#pragma once

// The agent's SDU class declares gSD(Throwable) without a useful body: the
// agent supplies one at load time that returns the exception's internal
// stack-trace object (Throwable.backtrace, made accessible to the agent's
// classes when Throwable loads).

#include <string>

namespace Zor {

class ClassBytes;
class Configuration;

class SDUTransformer {
 public:
  // True when the bytes were replaced. Dumps "pre_"/"post_" + dumpName +
  // ".class" into the configured dump folder when toWrite.
  static bool transform(Configuration& config, ClassBytes& bytes, const std::string& dumpName, bool toWrite);
  // The rewrite itself, on bytes: false when the class cannot be read or
  // written back.
  static bool rewrite(const unsigned char* data, size_t length, std::string& out);
};

}  // namespace Zor
