#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classfile/JavaTypes.h"

namespace RUD {

// One branch or switch field that names a label.
struct LabelRef {
  enum Type : u1 { Short = 0, Long = 1, Widenable = 2, Widened = 3, SwitchPadding = 4 };

  int32_t distance;  // field position minus the offset of its instruction
  int32_t position;  // of the field in the draft
  int32_t value;     // the relative offset; for a switch marker, its position modulo 4
  LabelId target;
  Type type;
};

// Ordered largest absolute offset first, then larger position first.
struct LabelRefKey {
  int32_t offset;
  int32_t position;
  bool operator<(const LabelRefKey& o) const {
    return offset != o.offset ? offset > o.offset : position > o.position;
  }
};

// Turns the labels of a draft back into relative offsets, and decides which
// goto and jsr must become goto_w and jsr_w, without re-encoding the code:
// each place that may change size knows the references whose span holds it.
class LabelsRefCalculator {
 public:
  enum OptimizationType { Exact = 0, Fast = 1 };

  // A goto or jsr whose offset reaches this is widened (one short of what
  // would still fit, as the writer always did).
  static constexpr int32_t WIDE_MIN_DISTANCE = 32767;

  void addReference(int32_t position, int32_t distance, LabelId target, LabelRef::Type type);
  void addSwitch(int32_t position);
  void reserveReferences(size_t n) { refs.reserve(n); }
  void addLabel(LabelId label, int32_t position);
  // -1 when the label has no position.
  int32_t label(LabelId label) const;
  void clear();
  // Every placed label with its position, in label order.
  template <typename F>
  void forEachLabel(F f) const {
    auto sparse = labelPositions.begin();
    for (; sparse != labelPositions.end() && sparse->first.id < 0; ++sparse) f(sparse->first, sparse->second);
    for (size_t i = 0; i < denseLabels.size(); ++i) {
      if (denseLabels[i] >= 0) f(LabelId(static_cast<int32_t>(i)), denseLabels[i]);
    }
    for (; sparse != labelPositions.end(); ++sparse) f(sparse->first, sparse->second);
  }

  // False when a reference names a label without a position, or when a
  // 2-byte field that can't be widened (a conditional branch) would not hold
  // its offset: such a code must not be written.
  bool calculate(OptimizationType mode);
  bool updateDependencies(int32_t position, bool grow);
  // Why the last calculate answered false: the first reference at fault.
  std::string failure() const;

  // Padding bytes after a switch opcode whose next byte is at position p.
  static int32_t padding(int32_t p) { return (4 - (p & 3)) & 3; }

  const std::vector<LabelRef>& references() const { return refs; }
  // A switch marker's padding in the draft and after calculate.
  int32_t draftPadding(size_t marker) const;
  int32_t finalPadding(size_t marker) const { return padding(refs[marker].value); }

 private:
  void rekey(size_t index, int32_t oldValue);
  // The calculation of a code too short for any offset to need widening.
  bool calculateShort();
  template <typename F>
  void forEachLabelPosition(F f);

  // Label positions by id: the ids a code buffer hands out count up from 1,
  // so a dense array (-1 for none) holds them; any other id goes to the map.
  static constexpr int32_t DENSE_IDS = 0xFFFF;
  std::vector<int32_t> denseLabels;
  std::map<LabelId, int32_t> labelPositions;
  int32_t highestPosition = -1;
  std::vector<LabelRef> refs;
  std::map<int32_t, std::set<size_t>> dependencies;
  std::map<LabelRefKey, size_t> candidates;
};

}  // namespace RUD
