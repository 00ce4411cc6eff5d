#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "classfile/Arena.h"
#include "classfile/JavaTypes.h"

namespace RUD {

// One branch or switch field that names a label.
struct LabelRef {
  // Invertible: a conditional branch written by the writer; when its offset
  // does not fit it becomes Inverted, the opposite condition jumping over a
  // goto_w to the target (5 bytes more).
  enum Type : u1 {
    Short = 0,
    Long = 1,
    Widenable = 2,
    Widened = 3,
    SwitchPadding = 4,
    Invertible = 5,
    Inverted = 6
  };

  int32_t distance;  // field position minus the offset of its instruction
  int32_t position;  // of the field in the draft
  // The relative offset (for an inverted branch, the goto_w's); for a switch
  // marker, its position modulo 4.
  int32_t value;
  LabelId target;
  Type type;
};

// A code's label fields, in the class's memory when there is a class: a
// list on the heap per code was two allocations per rewritten method.
using LabelRefs = std::vector<LabelRef, ArenaAllocator<LabelRef>>;

// Turns the labels of a draft back into relative offsets, and decides which
// goto and jsr must become goto_w and jsr_w and which conditional branches
// must jump over a goto_w, without re-encoding the code. Each pass lays the
// places that may change size (widened jumps, switch paddings) out in code
// order once and reads every offset off the running shift: a pass costs
// n log n, and the passes stop when nothing more widens.
class LabelsRefCalculator {
 public:
  enum OptimizationType { Exact = 0, Fast = 1 };

  // A goto, jsr or conditional branch whose offset reaches this is widened
  // (one short of what would still fit, as the writer always did).
  static constexpr int32_t WIDE_MIN_DISTANCE = 32767;
  // Bytes an inverted conditional branch adds: the goto_w after it.
  static constexpr int32_t INVERSION_GROWTH = 5;
  // Passes after which whatever may still widen is widened at once. Each
  // pass widens at least one reference, and real code settles in two or
  // three; only a crafted chain of references, each pushed out of reach by
  // the last, needs more.
  static constexpr int MAX_PASSES = 64;

  // Told the inverted branches (indexes into references()) while every
  // label still has its draft position, before the labels move: the place
  // to add labels that must move with the code. False fails the calculation.
  using BeforeMove = std::function<bool(const std::vector<size_t>& inverted)>;

  // With an arena (a class's), the positions by label id live in its memory.
  explicit LabelsRefCalculator(Arena* arena = nullptr)
      : denseAllocator(arena),
        refs(ArenaAllocator<LabelRef>(arena)),
        places(ArenaAllocator<size_t>(arena)),
        placeAt(ArenaAllocator<int32_t>(arena)),
        shiftAfter(ArenaAllocator<int32_t>(arena)) {}
  ~LabelsRefCalculator() { releaseDense(); }
  // Moved whole, the positions with the memory they came from (a code
  // buffer takes its writer's calculator by a swap).
  LabelsRefCalculator(LabelsRefCalculator&& o) noexcept;
  LabelsRefCalculator& operator=(LabelsRefCalculator&& o) noexcept;
  LabelsRefCalculator(const LabelsRefCalculator&) = delete;
  LabelsRefCalculator& operator=(const LabelsRefCalculator&) = delete;

  void addReference(int32_t position, int32_t distance, LabelId target, LabelRef::Type type);
  void addSwitch(int32_t position);
  void reserveReferences(size_t n) { refs.reserve(n); }
  // Every label placed and looked up passes here: inline for the dense ids.
  void addLabel(LabelId label, int32_t position) {
    const size_t i = static_cast<size_t>(label.id);
    if (label.id >= 0 && label.id < DENSE_IDS && i < denseCount) {
      dense[i] = position;
      if (position > highestPosition) highestPosition = position;
    } else {
      addLabelSlow(label, position);
    }
  }
  // Places a label that has no position yet; false, with nothing changed,
  // when it has one.
  bool placeOnce(LabelId label, int32_t position) {
    const size_t i = static_cast<size_t>(label.id);
    if (label.id >= 0 && label.id < DENSE_IDS && i < denseCount) {
      int32_t& at = dense[i];
      if (at >= 0) return false;
      at = position;
      if (position > highestPosition) highestPosition = position;
      return true;
    }
    if (this->label(label) >= 0) return false;
    addLabelSlow(label, position);
    return true;
  }
  // Room for the labels whose ids are below `ids`, made at once: growing
  // the positions by doubling as labels came was most of a label's cost.
  void reserveLabels(size_t ids);
  // -1 when the label has no position.
  int32_t label(LabelId label) const {
    if (label.id >= 0 && label.id < DENSE_IDS) {
      const size_t i = static_cast<size_t>(label.id);
      return i < denseCount ? dense[i] : -1;
    }
    return sparseLabel(label);
  }
  void clear();
  // Every placed label with its position, in label order.
  template <typename F>
  void forEachLabel(F f) const {
    auto sparse = labelPositions.begin();
    for (; sparse != labelPositions.end() && sparse->first.id < 0; ++sparse) f(sparse->first, sparse->second);
    for (size_t i = 0; i < denseCount; ++i) {
      if (dense[i] >= 0) f(LabelId(static_cast<int32_t>(i)), dense[i]);
    }
    for (; sparse != labelPositions.end(); ++sparse) f(sparse->first, sparse->second);
  }

  // False when a reference names a label without a position, when a 2-byte
  // field that can't be widened (one of a code as read) would not hold its
  // offset, or when beforeMove says so: such a code must not be written.
  bool calculate(OptimizationType mode, const BeforeMove& beforeMove = nullptr);
  // The passes the last calculate made (0 for a code too short to widen).
  int passes() const { return passCount; }
  // Why the last calculate answered false: the first reference at fault.
  std::string failure() const;

  // Padding bytes after a switch opcode whose next byte is at position p.
  static int32_t padding(int32_t p) { return (4 - (p & 3)) & 3; }

  const LabelRefs& references() const { return refs; }
  // A switch marker's padding in the draft and after calculate.
  int32_t draftPadding(size_t marker) const;
  int32_t finalPadding(size_t marker) const { return padding(refs[marker].value); }

 private:
  void addLabelSlow(LabelId label, int32_t position);
  // Grows the positions by id to n entries (n above their count).
  void growDense(size_t n);
  void releaseDense();
  int32_t sparseLabel(LabelId label) const;
  // The calculation of a code too short for any offset to need widening.
  bool calculateShort();
  template <typename F>
  void forEachLabelPosition(F f);
  // Sets every value for the current widening; true when something more
  // must widen (and marks it so).
  bool layOut(OptimizationType mode, bool& forced);
  // The shift of a draft position: the growth of every place before it.
  int32_t shiftAt(int32_t position) const;
  int32_t growth(size_t index) const;

  // Label positions by id: the ids a code buffer hands out count up from 1,
  // so a dense array (-1 for none) holds them; any other id goes to the map.
  static constexpr int32_t DENSE_IDS = 0xFFFF;
  // An array rather than a vector: a writer's calculator is made per code,
  // and a vector's growth from empty (its element loop, its bookkeeping)
  // cost more than taking the memory and setting it to -1 at once. clear()
  // keeps the room; entries below denseCount are -1 or a position.
  ArenaAllocator<int32_t> denseAllocator;
  int32_t* dense = nullptr;
  size_t denseCount = 0;
  size_t denseRoom = 0;
  std::map<LabelId, int32_t> labelPositions;
  int32_t highestPosition = -1;
  LabelRefs refs;
  // The references that may change size, in position order, and the shift
  // after each (the running sum of their growth).
  std::vector<size_t, ArenaAllocator<size_t>> places;
  std::vector<int32_t, ArenaAllocator<int32_t>> placeAt;
  std::vector<int32_t, ArenaAllocator<int32_t>> shiftAfter;
  int passCount = 0;
};

}  // namespace RUD
