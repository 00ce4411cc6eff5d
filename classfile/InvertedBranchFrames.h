#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "classfile/Frame.h"

namespace RUD {

class ConstPool;

// A conditional branch that cannot reach its target is written as the
// opposite condition jumping over a goto_w. The instruction after the goto_w
// is then a branch target, and from class version 50 the JVM wants a
// stack-map frame there: the state just after the original branch popped its
// operands. This derives it by running the verification types from the last
// frame before the branch (or the entry frame) through the straight-line
// code up to it, the way the JVM's type checker does between two frames.
// Nothing is merged: every path into such code starts at a frame.
class InvertedBranchFrames {
 public:
  // code: the method's code (branch fields are not read); pool: its class's
  // pool; owner: the class's name (the type of `this` once initialized);
  // newLabel: the label standing for the `new` instruction at an offset.
  InvertedBranchFrames(const std::vector<unsigned char>& code, const ConstPool* pool, std::string owner,
                       std::function<LabelId(int32_t)> newLabel);

  // frames: the full frame at each framed offset, ascending; entry: the
  // frame at offset 0. branches: conditional branch offsets, ascending.
  // Fills one frame per branch, or answers false with why set.
  bool derive(const std::vector<std::pair<int32_t, Frame>>& frames, const Frame& entry,
              const std::vector<int32_t>& branches, std::vector<Frame>& out, std::string& why);

  // The operand entries a conditional branch pops: 1 or 2, 0 for another opcode.
  static int popped(u1 opcode);
  // The opposite condition, or 0 for another opcode.
  static u1 inverse(u1 opcode);

 private:
  // Locals by slot (a long or double is followed by a Top for its second
  // slot) and the operand stack by entry, as a frame lists them.
  struct State {
    std::vector<VerificationType> slots;
    VerificationTypes stack;
  };
  static State fromFrame(const Frame& f);
  Frame toFrame(const State& s, Context* c) const;
  // Applies the instruction at pc; false when the code is not what a
  // verifier would pass (too few operands, an unknown opcode, a bad
  // constant). Sets `next` to the following offset and `falls` to whether
  // execution can continue there.
  bool step(State& s, int32_t pc, int32_t& next, bool& falls, std::string& why);

  const std::vector<unsigned char>& code;
  const ConstPool* pool;
  std::string owner;
  std::function<LabelId(int32_t)> newLabel;
};

}  // namespace RUD
