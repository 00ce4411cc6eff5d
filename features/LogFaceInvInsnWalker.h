#pragma once

// Finds which logging call a log site is: walks the method's bytecode up to
// the site's location, counting the invoke instructions of every
// constant-pool method reference on the way, and names the call there as
// "class.name" + descriptor with its ordinal among the calls through the
// same reference (1 for the first). Locations count the method's own
// instructions only: code the agent inserted is walked over, not counted.

#include <map>
#include <string>

#include "instrumentation/blitu/BLITUInstructionHandler.h"

namespace Zor {
class Method;
}
struct BLITUMethodCode;

class LogFaceInvInsnWalker : public BLITUInstructionHandler {
 public:
  LogFaceInvInsnWalker(Zor::Method& method, int location);
  // Without a method: only work(code) names calls.
  explicit LogFaceInvInsnWalker(int location) : method_(nullptr), location_(location) {}

  // False when the method's code or its class's constant pool cannot be
  // read, the walk does not reach the location, or no method call stands
  // there.
  bool work();
  // The same over code already read (the walker's own tests).
  bool work(const BLITUMethodCode& code);

  const std::string& getMethodInvocation() const { return methodInvocation_; }
  int getInvocationCount() const { return invocationCount_; }

  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;

 private:
  Zor::Method* method_;
  int location_;
  std::string methodInvocation_;
  int invocationCount_ = 0;
  // Constant-pool index -> invoke instructions through it so far.
  std::map<int, int> invokes_;
  int instructions_ = 0;
  int position_ = 0;
  // Whether the walk stopped at the location, and the constant-pool index
  // the instruction there names (-1 when it names none).
  bool reached_ = false;
  int siteIndex_ = -1;
};
