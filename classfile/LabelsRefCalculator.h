#pragma once

#include <map>
#include <set>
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
    void addLabel(LabelId label, int32_t position);
    // -1 when the label has no position.
    int32_t label(LabelId label) const;
    void clear();

    // False when a reference names a label without a position, or when a
    // 2-byte field that can't be widened (a conditional branch) would not hold
    // its offset: such a code must not be written.
    bool calculate(OptimizationType mode);
    bool updateDependencies(int32_t position, bool grow);

    // Padding bytes after a switch opcode whose next byte is at position p.
    static int32_t padding(int32_t p) { return (4 - (p & 3)) & 3; }

    const std::vector<LabelRef>& references() const { return refs; }
    // A switch marker's padding in the draft and after calculate.
    int32_t draftPadding(size_t marker) const;
    int32_t finalPadding(size_t marker) const { return padding(refs[marker].value); }

private:
    void rekey(size_t index, int32_t oldValue);

    std::map<LabelId, int32_t> labelPositions;
    std::vector<LabelRef> refs;
    std::map<int32_t, std::set<size_t>> dependencies;
    std::map<LabelRefKey, size_t> candidates;
    std::map<size_t, int32_t> draftPaddings;
};

}  // namespace RUD
