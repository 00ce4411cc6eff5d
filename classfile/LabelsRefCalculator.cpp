#include "classfile/LabelsRefCalculator.h"

#include <algorithm>
#include <cstdlib>

namespace RUD {

void LabelsRefCalculator::addReference(int32_t position, int32_t distance, LabelId target,
                                       LabelRef::Type type) {
  refs.push_back(LabelRef{distance, position, 0, target, type});
}

void LabelsRefCalculator::addSwitch(int32_t position) {
  refs.push_back(LabelRef{1, position, 0, LabelId::Invalid, LabelRef::SwitchPadding});
}

void LabelsRefCalculator::addLabel(LabelId l, int32_t position) {
  if (l.id >= 0 && l.id < DENSE_IDS) {
    const size_t i = static_cast<size_t>(l.id);
    if (i >= denseLabels.size()) {
      denseLabels.resize(std::max({i + 1, 2 * denseLabels.size(), static_cast<size_t>(64)}), -1);
    }
    denseLabels[i] = position;
  } else {
    labelPositions[l] = position;
  }
  if (position > highestPosition) {
    highestPosition = position;
  }
}

int32_t LabelsRefCalculator::label(LabelId l) const {
  if (l.id >= 0 && l.id < DENSE_IDS) {
    const size_t i = static_cast<size_t>(l.id);
    return i < denseLabels.size() ? denseLabels[i] : -1;
  }
  auto it = labelPositions.find(l);
  return it == labelPositions.end() ? -1 : it->second;
}

template <typename F>
void LabelsRefCalculator::forEachLabelPosition(F f) {
  for (int32_t& p : denseLabels) {
    if (p >= 0) f(p);
  }
  for (auto& l : labelPositions) {
    f(l.second);
  }
}

void LabelsRefCalculator::clear() {
  denseLabels.clear();
  labelPositions.clear();
  highestPosition = -1;
  refs.clear();
  dependencies.clear();
  candidates.clear();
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
    r.value = t + r.distance - r.position;
    if (r.type == LabelRef::Widenable) {
      r.type = LabelRef::Short;
    }
  }
  return !unplaced;
}

void LabelsRefCalculator::rekey(size_t index, int32_t oldValue) {
  const LabelRef& r = refs[index];
  if (r.type != LabelRef::Widenable) {
    return;
  }
  auto it = candidates.find(LabelRefKey{std::abs(oldValue), r.position});
  if (it != candidates.end() && it->second == index) {
    candidates.erase(it);
    candidates.emplace(LabelRefKey{std::abs(r.value), r.position}, index);
  }
}

bool LabelsRefCalculator::calculate(OptimizationType mode) {
  dependencies.clear();
  candidates.clear();
  bool shortCode = highestPosition < SHORT_CODE_LIMIT;
  for (size_t i = 0; shortCode && i < refs.size(); ++i) {
    shortCode = refs[i].position >= 0 && refs[i].position < SHORT_CODE_LIMIT && refs[i].distance >= 0 &&
                refs[i].distance <= refs[i].position;
  }
  if (shortCode) {
    return calculateShort();
  }
  bool unplaced = false;

  // Span pass: which references span each place that may change size.
  std::multimap<int32_t, size_t> closing;
  std::set<size_t> active;
  for (size_t i = 0; i < refs.size(); ++i) {
    LabelRef& r = refs[i];
    while (!closing.empty() && closing.begin()->first < r.position) {
      active.erase(closing.begin()->second);
      closing.erase(closing.begin());
    }
    if (r.type == LabelRef::SwitchPadding) {
      r.value = r.position & 3;
      for (auto& d : dependencies) {
        d.second.insert(i);
      }
      std::set<size_t>& own = dependencies[r.position];
      own.insert(active.begin(), active.end());
      const int32_t opcode = r.position - 1;
      for (size_t j = i + 1;
           j < refs.size() && refs[j].type == LabelRef::Long && refs[j].position - refs[j].distance == opcode;
           ++j) {
        int32_t t = label(refs[j].target);
        if (t > r.position) {
          own.insert(j);
        }
      }
      continue;
    }
    int32_t t = label(r.target);
    if (t < 0) {
      unplaced = true;
      t = 0;
    }
    r.value = t + r.distance - r.position;
    if (r.type == LabelRef::Widenable) {
      std::set<size_t>& own = dependencies[r.position];
      own.insert(active.begin(), active.end());
      candidates.emplace(LabelRefKey{std::abs(r.value), r.position}, i);
    }
    if (r.value >= 0) {
      active.insert(i);
      closing.emplace(t, i);
    } else {
      const int32_t instruction = r.position - r.distance;
      for (auto it = dependencies.lower_bound(t); it != dependencies.end() && it->first < instruction; ++it) {
        it->second.insert(i);
      }
    }
  }

  // Widening, the farthest first.
  bool widened = false;
  while (!candidates.empty()) {
    auto first = candidates.begin();
    size_t index = first->second;
    LabelRef& r = refs[index];
    if (!(mode == Fast && widened) && first->first.offset < WIDE_MIN_DISTANCE) {
      break;
    }
    candidates.erase(first);
    r.type = LabelRef::Widened;
    if (r.value > 0) {
      r.value += 2;
    }
    widened = true;
    if (!updateDependencies(r.position, true)) {
      break;
    }
  }
  for (const auto& c : candidates) {
    refs[c.second].type = LabelRef::Short;
  }
  candidates.clear();

  // Move the labels past every place that changed size.
  std::vector<std::pair<int32_t, int32_t>> shifts;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].type == LabelRef::Widened) {
      shifts.emplace_back(refs[i].position, 2);
    } else if (refs[i].type == LabelRef::SwitchPadding && finalPadding(i) != draftPadding(i)) {
      shifts.emplace_back(refs[i].position, finalPadding(i) - draftPadding(i));
    }
  }
  if (!shifts.empty()) {
    std::vector<int32_t> running(shifts.size());
    int32_t sum = 0;
    for (size_t i = 0; i < shifts.size(); ++i) {
      sum += shifts[i].second;
      running[i] = sum;
    }
    forEachLabelPosition([&shifts, &running](int32_t& position) {
      // The shifts are in code order: count those before the label.
      size_t lo = 0, hi = shifts.size();
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (shifts[mid].first < position) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo > 0) {
        position += running[lo - 1];
      }
    });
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

bool LabelsRefCalculator::updateDependencies(int32_t position, bool grow) {
  auto entry = dependencies.find(position);
  if (entry == dependencies.end()) {
    return false;
  }
  const int32_t delta = grow ? 2 : -2;
  for (size_t index : entry->second) {
    LabelRef& r = refs[index];
    if (r.type == LabelRef::SwitchPadding) {
      int32_t before = padding(r.value);
      r.value = (r.value + 2) & 3;
      int32_t after = padding(r.value);
      if (after != before && !updateDependencies(r.position, after > before)) {
        return false;
      }
      continue;
    }
    int32_t old = r.value;
    r.value = r.value >= 0 ? r.value + delta : r.value - delta;
    rekey(index, old);
  }
  return true;
}

}  // namespace RUD
