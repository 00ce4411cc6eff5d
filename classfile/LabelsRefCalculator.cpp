#include "classfile/LabelsRefCalculator.h"

#include <cstdlib>

namespace RUD {

void LabelsRefCalculator::addReference(int32_t position, int32_t distance, LabelId target, LabelRef::Type type) {
    refs.push_back(LabelRef{distance, position, 0, target, type});
}

void LabelsRefCalculator::addSwitch(int32_t position) {
    refs.push_back(LabelRef{1, position, 0, LabelId::Invalid, LabelRef::SwitchPadding});
}

void LabelsRefCalculator::addLabel(LabelId l, int32_t position) { labelPositions[l] = position; }

int32_t LabelsRefCalculator::label(LabelId l) const {
    auto it = labelPositions.find(l);
    return it == labelPositions.end() ? -1 : it->second;
}

void LabelsRefCalculator::clear() {
    labelPositions.clear();
    refs.clear();
    dependencies.clear();
    candidates.clear();
    draftPaddings.clear();
}

int32_t LabelsRefCalculator::draftPadding(size_t marker) const {
    auto it = draftPaddings.find(marker);
    return it == draftPaddings.end() ? 0 : it->second;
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
    draftPaddings.clear();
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
            draftPaddings[i] = padding(r.value);
            for (auto& d : dependencies) {
                d.second.insert(i);
            }
            std::set<size_t>& own = dependencies[r.position];
            own.insert(active.begin(), active.end());
            const int32_t opcode = r.position - 1;
            for (size_t j = i + 1; j < refs.size() && refs[j].type == LabelRef::Long &&
                                   refs[j].position - refs[j].distance == opcode;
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
        for (auto& l : labelPositions) {
            // The shifts are in code order: count those before the label.
            size_t lo = 0, hi = shifts.size();
            while (lo < hi) {
                size_t mid = (lo + hi) / 2;
                if (shifts[mid].first < l.second) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            if (lo > 0) {
                l.second += running[lo - 1];
            }
        }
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
