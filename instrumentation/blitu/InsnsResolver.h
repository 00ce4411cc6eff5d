#pragma once

// The two resolvers of a bytecode walk: which instructions of a running
// method the capture engine inserted (the lite-frame prologue, the return
// and call-site counter sequences, guarded feature blocks, the last also in
// methods without a frame of their own) and which another agent put in
// front of the prologue. Each answers true for an instruction of the method
// and false for an inserted one; instructions must be given in code order,
// once each. Calls of the hook class (throw and catch sites) pass as the
// method's own: the instruction fixer removes them.

#include <cstdint>
#include <memory>
#include <string>

#include "instrumentation/blitu/BLITUMethodCode.h"

namespace Zor {
namespace BLITU {

// Constant-pool entry sizes in bytes by tag, -1 for tags without an entry
// (Utf8 is 3 + its length).
extern const int32_t ConstPoolEntriesSizes[21];

class InsnsResolver {
 public:
  static const char* const LITE_FRAME_CLASS_NAME;
  static const char* const DYNAMIC_INST_CLASS_NAME;
  static const char* const GENERATED_CLASS_PREFIX;

  InsnsResolver(const BLITUMethodCode& method, bool followGuards);
  InsnsResolver(const InsnsResolver&) = delete;
  InsnsResolver& operator=(const InsnsResolver&) = delete;

  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length);

  int findFrameType(unsigned char opcode, const unsigned char* code, unsigned short length) const;
  bool isValidLiteFrameInvoke(unsigned char opcode, const unsigned char* code, unsigned short length) const;
  // The class of the field or method reference whose pool index follows the
  // opcode; "" when the pool is not indexed or a link is broken.
  std::string readOwnerFromConstPool(const unsigned char* code) const;

  bool hasValidFrame() const { return frameValid_; }
  bool poolIndexed() const { return poolIndexed_; }

 private:
  bool prepareConstPool();
  // The text of the Utf8 entry at index, or false.
  bool readUtf8(int index, std::string& out) const;
  bool ownerStartsWith(const unsigned char* code, const char* prefix) const;
  // Runs one step of the prologue; false ends it (successfully or not,
  // see active_).
  bool prologueStep(unsigned char opcode, const unsigned char* code, unsigned short length);
  bool sequenceStep(unsigned char opcode, const unsigned char* code, unsigned short length);
  // A getstatic of a generated class: the agent's code. When an ifeq
  // follows (a feature's guard) the ifeq and the block it jumps over are
  // marked to be skipped too.
  bool enterGuard(unsigned char opcode, const unsigned char* code, unsigned short length);

  const BLITUMethodCode& method_;
  bool inSequence_ = false;
  bool inPrologue_ = true;
  bool active_ = true;
  bool frameValid_;
  bool poolIndexed_ = false;
  bool followGuards_;
  std::unique_ptr<int32_t[]> offsets_;
  int32_t sequencePosition_ = 0;
  int32_t frameKind_ = 0;
  int32_t lowAgentLocal_ = -1;
  int32_t highAgentLocal_ = -1;
  int32_t bytesToSkip_ = 0;
};

class AlienInstrumentationResolver {
 public:
  explicit AlienInstrumentationResolver(const InsnsResolver& resolver) : resolver_(resolver) {}
  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length);

 private:
  bool done_ = false;
  const InsnsResolver& resolver_;
};

}  // namespace BLITU
}  // namespace Zor
