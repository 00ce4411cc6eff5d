/*
 * Collects label positions and the code fields that refer to them, then turns each field into a
 * relative offset, widening jumps whose target is too far away. Labels and references are recorded
 * at draft positions; calculate then either takes a short path for small code or repeats layOut
 * until no type changes. The passes share the place arrays: places picks the references that can
 * change size, placeAt holds their draft positions and shiftAfter the running growth that shiftAt
 * looks up. Labels move to their final positions at the end, while references keep their draft
 * positions.
 */
#include "classfile/LabelsRefCalculator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace RUD {

void LabelsRefCalculator::addReference(int32_t position, int32_t distance, LabelId target,
                                       LabelRef::Type type) {
  refs.push_back(LabelRef{distance, position, 0, target, type});
}

void LabelsRefCalculator::addSwitch(int32_t position) {
  // The marker stands one byte past the switch opcode, where padding begins, and names no label,
  // so loops that look up targets have to skip it.
  refs.push_back(LabelRef{1, position, 0, LabelId::Invalid, LabelRef::SwitchPadding});
}

void LabelsRefCalculator::addLabelSlow(LabelId l, int32_t position) {
  if (l.id >= 0 && l.id < DENSE_IDS) {
    const size_t i = static_cast<size_t>(l.id);
    // Callers come here with an id at or beyond denseCount, so the new size is above the old one,
    // as growDense requires. From 64 entries, id 100 gives max(101, 128, 64) = 128.
    growDense(std::max({i + 1, 2 * denseCount, static_cast<size_t>(64)}));
    dense[i] = position;
  } else {
    labelPositions[l] = position;
  }
  // Placing a label again at a lower position leaves this as it was: it is an upper bound, which
  // is enough for choosing the short path.
  if (position > highestPosition) {
    highestPosition = position;
  }
}

void LabelsRefCalculator::reserveLabels(size_t ids) {
  const size_t n = std::min<size_t>(ids, DENSE_IDS);
  if (n > denseCount) {
    growDense(n);
  }
}

// The new positions are -1 (none), set byte by byte: filling them one
// element at a time cost more than the rest of the growth.
void LabelsRefCalculator::growDense(size_t n) {
  if (n > denseRoom) {
    int32_t* grown = denseAllocator.allocate(n);
    if (denseCount != 0) {
      std::memcpy(grown, dense, denseCount * sizeof(int32_t));
    }
    releaseDense();
    dense = grown;
    denseRoom = n;
  }
  // After clear() denseCount is 0 while the room still holds old positions, so this fill is also
  // what erases them before reuse.
  std::memset(dense + denseCount, 0xFF, (n - denseCount) * sizeof(int32_t));
  denseCount = n;
}

// Leaves denseCount alone, because growDense still needs the old count after the release to know
// where the new entries start.
void LabelsRefCalculator::releaseDense() {
  if (dense != nullptr) {
    denseAllocator.deallocate(dense, denseRoom);
  }
  dense = nullptr;
  denseRoom = 0;
}

LabelsRefCalculator::LabelsRefCalculator(LabelsRefCalculator&& o) noexcept
    : denseAllocator(o.denseAllocator),
      dense(o.dense),
      denseCount(o.denseCount),
      denseRoom(o.denseRoom),
      labelPositions(std::move(o.labelPositions)),
      highestPosition(o.highestPosition),
      refs(std::move(o.refs)),
      places(std::move(o.places)),
      placeAt(std::move(o.placeAt)),
      shiftAfter(std::move(o.shiftAfter)),
      passCount(o.passCount) {
  o.dense = nullptr;
  o.denseCount = 0;
  o.denseRoom = 0;
}

LabelsRefCalculator& LabelsRefCalculator::operator=(LabelsRefCalculator&& o) noexcept {
  if (this != &o) {
    // The old array must go back through the allocator it came from, so it is released before
    // denseAllocator is replaced.
    releaseDense();
    denseAllocator = o.denseAllocator;
    dense = o.dense;
    denseCount = o.denseCount;
    denseRoom = o.denseRoom;
    o.dense = nullptr;
    o.denseCount = 0;
    o.denseRoom = 0;
    labelPositions = std::move(o.labelPositions);
    highestPosition = o.highestPosition;
    refs = std::move(o.refs);
    places = std::move(o.places);
    placeAt = std::move(o.placeAt);
    shiftAfter = std::move(o.shiftAfter);
    passCount = o.passCount;
  }
  return *this;
}

int32_t LabelsRefCalculator::sparseLabel(LabelId l) const {
  auto it = labelPositions.find(l);
  return it == labelPositions.end() ? -1 : it->second;
}

// Passes positions by reference, so the callback may change them in place; unplaced dense entries
// are skipped.
template <typename F>
void LabelsRefCalculator::forEachLabelPosition(F f) {
  for (size_t i = 0; i < denseCount; ++i) {
    if (dense[i] >= 0) f(dense[i]);
  }
  for (auto& l : labelPositions) {
    f(l.second);
  }
}

void LabelsRefCalculator::clear() {
  denseCount = 0;
  labelPositions.clear();
  highestPosition = -1;
  refs.clear();
  places.clear();
  placeAt.clear();
  shiftAfter.clear();
  passCount = 0;
}

// The draft was written with the padding its own position asks for.
int32_t LabelsRefCalculator::draftPadding(size_t marker) const {
  return marker < refs.size() && refs[marker].type == LabelRef::SwitchPadding
             ? padding(refs[marker].position & 3)
             : 0;
}

// When every label and every instruction lies below this position, every
// offset stays within a 2-byte field's reach and short of the widening
// threshold: nothing widens, nothing moves, and no switch padding changes.
static constexpr int32_t SHORT_CODE_LIMIT = LabelsRefCalculator::WIDE_MIN_DISTANCE - 16;

bool LabelsRefCalculator::calculateShort() {
  bool unplaced = false;
  for (LabelRef& r : refs) {
    if (r.type == LabelRef::SwitchPadding) {
      r.value = r.position & 3;
      continue;
    }
    int32_t t = label(r.target);
    if (t < 0) {
      unplaced = true;
      t = 0;
    }
    // The offset counts from the instruction, not the field: a goto at 10 has its field at 11 with
    // distance 1, so a target at 30 gives 30 + 1 - 11 = 20.
    r.value = t + r.distance - r.position;
    if (r.type == LabelRef::Widenable || r.type == LabelRef::Invertible) {
      r.type = LabelRef::Short;
    }
  }
  return !unplaced;
}

int32_t LabelsRefCalculator::growth(size_t index) const {
  switch (refs[index].type) {
    case LabelRef::Widened:
      return 2;
    case LabelRef::Inverted:
      return INVERSION_GROWTH;
    case LabelRef::SwitchPadding:
      // May be negative. A marker at draft position 5 has 3 bytes of padding; shifted by 2 to
      // position 7 it needs 1, so the growth is -2.
      return finalPadding(index) - draftPadding(index);
    default:
      return 0;
  }
}

int32_t LabelsRefCalculator::shiftAt(int32_t position) const {
  // Places strictly before the position: a label at a goto itself stays,
  // the one after it moves.
  size_t k =
      static_cast<size_t>(std::lower_bound(placeAt.begin(), placeAt.end(), position) - placeAt.begin());
  return k == 0 ? 0 : shiftAfter[k - 1];
}

bool LabelsRefCalculator::layOut(OptimizationType mode, bool& forced) {
  int32_t shift = 0;
  for (size_t k = 0; k < places.size(); ++k) {
    LabelRef& r = refs[places[k]];
    if (r.type == LabelRef::SwitchPadding) {
      // Its final position modulo 4 sets its final padding.
      r.value = (r.position + shift) & 3;
    }
    // For a switch, growth reads the value just set above, so the order of these steps matters.
    shift += growth(places[k]);
    shiftAfter[k] = shift;
  }
  bool more = false;
  for (LabelRef& r : refs) {
    if (r.type == LabelRef::SwitchPadding) {
      continue;
    }
    int32_t t = label(r.target);
    if (t < 0) {
      t = 0;
    }
    const int32_t instruction = r.position - r.distance;
    // Both ends are taken at their shifted positions. These use the types as they stood when the
    // pass began, so a pass that widens something leaves stale values and another must follow.
    r.value = t + shiftAt(t) - (instruction + shiftAt(instruction));
    if (r.type == LabelRef::Inverted) {
      // The goto_w comes 3 bytes after the inverted branch.
      r.value -= 3;
    }
    const bool far = std::abs(r.value) >= WIDE_MIN_DISTANCE;
    if (r.type == LabelRef::Widenable && (far || (mode == Fast && forced))) {
      r.type = LabelRef::Widened;
      forced = true;
      more = true;
    } else if (r.type == LabelRef::Invertible && far) {
      r.type = LabelRef::Inverted;
      more = true;
    }
  }
  if (mode == Fast && forced) {
    // Once one goto had to widen, all do: no further pass for them.
    for (LabelRef& r : refs) {
      if (r.type == LabelRef::Widenable) {
        r.type = LabelRef::Widened;
        more = true;
      }
    }
  }
  return more;
}

bool LabelsRefCalculator::calculate(OptimizationType mode, const BeforeMove& beforeMove) {
  passCount = 0;
  bool shortCode = highestPosition < SHORT_CODE_LIMIT;
  for (size_t i = 0; shortCode && i < refs.size(); ++i) {
    // Labels alone don't bound the code, so each field must also be below the limit and its
    // instruction must not start before offset 0.
    shortCode = refs[i].position >= 0 && refs[i].position < SHORT_CODE_LIMIT && refs[i].distance >= 0 &&
                refs[i].distance <= refs[i].position;
  }
  if (shortCode) {
    return calculateShort();
  }
  bool unplaced = false;
  places.clear();
  for (size_t i = 0; i < refs.size(); ++i) {
    const LabelRef::Type t = refs[i].type;
    if (t == LabelRef::Widenable || t == LabelRef::Widened || t == LabelRef::Invertible ||
        t == LabelRef::Inverted || t == LabelRef::SwitchPadding) {
      places.push_back(i);
    }
    if (t != LabelRef::SwitchPadding && label(refs[i].target) < 0) {
      unplaced = true;
    }
  }
  // The writer records in code order; anything else is sorted once.
  std::stable_sort(places.begin(), places.end(),
                   [this](size_t a, size_t b) { return refs[a].position < refs[b].position; });
  placeAt.resize(places.size());
  for (size_t k = 0; k < places.size(); ++k) {
    placeAt[k] = refs[places[k]].position;
  }
  shiftAfter.assign(places.size(), 0);

  // Widening only ever grows the code, so the passes end: each widens at
  // least one more reference.
  bool forced = false;
  while (true) {
    ++passCount;
    if (!layOut(mode, forced)) {
      break;
    }
    if (passCount >= MAX_PASSES) {
      for (LabelRef& r : refs) {
        if (r.type == LabelRef::Widenable) {
          r.type = LabelRef::Widened;
        } else if (r.type == LabelRef::Invertible) {
          r.type = LabelRef::Inverted;
        }
      }
      ++passCount;
      // Nothing is left to widen now, so this last layout gives values that agree with the final
      // types.
      layOut(mode, forced);
      break;
    }
  }
  std::vector<size_t> inverted;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].type == LabelRef::Widenable || refs[i].type == LabelRef::Invertible) {
      refs[i].type = LabelRef::Short;
    } else if (refs[i].type == LabelRef::Inverted) {
      inverted.push_back(i);
    }
  }
  // Runs once the types are settled but before any label moves, so labels added here at draft
  // positions are shifted with the rest. It is skipped when a target is unplaced, as the
  // calculation fails anyway.
  if (!inverted.empty() && beforeMove && !unplaced && !beforeMove(inverted)) {
    return false;
  }

  // Move the labels past every place that changed size.
  if (std::any_of(shiftAfter.begin(), shiftAfter.end(), [](int32_t s) { return s != 0; })) {
    forEachLabelPosition([this](int32_t& position) { position += shiftAt(position); });
  }

  if (unplaced) {
    return false;
  }
  // A 2-byte field is never truncated.
  for (const LabelRef& r : refs) {
    if (r.type == LabelRef::Short && (r.value < -32768 || r.value > 32767)) {
      return false;
    }
  }
  return true;
}

// Checks in the same order as calculate, unplaced labels before range, and reports draft offsets
// of the instruction. The general message remains for other failures, such as beforeMove answering
// false.
std::string LabelsRefCalculator::failure() const {
  for (const LabelRef& r : refs) {
    if (r.type != LabelRef::SwitchPadding && label(r.target) < 0) {
      return "the branch at offset " + std::to_string(r.position - r.distance) +
             " names a label never placed";
    }
  }
  for (const LabelRef& r : refs) {
    if (r.type == LabelRef::Short && (r.value < -32768 || r.value > 32767)) {
      return "the branch at offset " + std::to_string(r.position - r.distance) + " cannot reach its target " +
             std::to_string(r.value) + " bytes away";
    }
  }
  return "the branch offsets cannot be resolved";
}

}  // namespace RUD
