#include "classfile/CodeBuffer.h"

#include "classfile/Class.h"
#include "classfile/CodeWriter.h"
#include "classfile/InvertedBranchFrames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

// The code's way out: its fields resolved once the labels have their final
// places (branches widened or inverted, switch padding redone), and the
// code written, in place or in chunks, or found the same as the bytes read.

namespace RUD {

// Runs while the labels still hold their draft positions: the frames at
// the instructions after the inverted branches join the table, each at a
// label of its own that then moves with the code.
bool CodeBuffer::frameInvertedBranches(const std::vector<size_t>& inverted, std::string& why) {
  const LabelRefs& refs = refCalculator.references();
  // The table as full frames by draft position.
  std::vector<std::pair<int32_t, Frame>> full;
  std::vector<LabelId> fullLabels;
  const Frame entry = generateBaseFrame();
  Frame running = entry;
  for (auto it = stackMapTable.begin(); it != stackMapTable.end(); ++it) {
    (*it)->apply(running);
    const int32_t at = refCalculator.label((*it)->label);
    if (at < 0 || (!full.empty() && at <= full.back().first)) {
      why = "the stack-map frames are not in code order";
      return false;
    }
    full.emplace_back(at, running);
    fullLabels.push_back((*it)->label);
  }
  // A branch followed by a framed instruction already has its frame.
  std::vector<int32_t> branches;
  for (size_t index : inverted) {
    const int32_t at = refs[index].position - refs[index].distance;
    const int32_t after = at + 3;
    auto framed = std::lower_bound(full.begin(), full.end(), after,
                                   [](const std::pair<int32_t, Frame>& f, int32_t p) { return f.first < p; });
    if (framed == full.end() || framed->first != after) branches.push_back(at);
  }
  if (branches.empty()) {
    return true;
  }
  Context* c = Contextable::context;
  const ConstPool* pool = c != nullptr && c->klass != nullptr ? &c->pool() : nullptr;
  const std::string owner = c != nullptr && c->klass != nullptr ? c->klass->name.str() : std::string();
  auto labelFor = [this](int32_t position) {
    LabelId l = labelAt(static_cast<u4>(position));
    if (l == LabelId::Invalid) {
      l = newLabel();
      refCalculator.addLabel(l, position);
      placeLabel(l, static_cast<u4>(position));
    }
    return l;
  };
  // A `new` that got a label of its own (code was inserted before it) is
  // named in the frames by the label of its offset as read.
  auto newLabelFor = [this, &labelFor](int32_t position) {
    const LabelId l = labelFor(position);
    for (const auto& [atOffset, own] : newInstructions) {
      if (resolve(own) == l) return atOffset;
    }
    return l;
  };
  InvertedBranchFrames derive(code.ownBytes(), pool, owner, newLabelFor);
  std::vector<Frame> derived;
  if (!derive.derive(full, entry, branches, derived, why)) {
    return false;
  }
  for (size_t k = 0; k < branches.size(); ++k) {
    const int32_t after = branches[k] + 3;
    if (after >= static_cast<int32_t>(code.size())) {
      why = "the branch at offset " + std::to_string(branches[k]) + " ends the code";
      return false;
    }
    auto at = std::lower_bound(full.begin(), full.end(), after,
                               [](const std::pair<int32_t, Frame>& f, int32_t p) { return f.first < p; });
    fullLabels.insert(fullLabels.begin() + (at - full.begin()), labelFor(after));
    full.insert(at, std::make_pair(after, derived[k]));
  }
  // Each entry is a difference from the one before: all are encoded again.
  StackMapEntries entries{ArenaAllocator<StackMapFrame*>(arena())};
  Frame previous = entry;
  ConstPool* writable = c != nullptr && c->klass != nullptr ? &c->pool() : nullptr;
  for (size_t k = 0; k < full.size(); ++k) {
    StackMapFrame* e = CodeWriter::calcFramesDiff(this, previous, full[k].second);
    CodeWriter::givePoolIndices(writable, *e);
    e->label = fullLabels[k];
    entries.push_back(e);
    previous = full[k].second;
  }
  adoptFrames(entries);
  return true;
}

std::string CodeBuffer::where(int32_t offset) const {
  std::string w("method ");
  w += method != nullptr ? method->name + method->descriptor : std::string("?");
  if (offset >= 0) {
    w += " at offset " + std::to_string(offset);
  }
  return w;
}

bool CodeBuffer::update() {
  if (!initialised) {
    return true;
  }
  if (updated) {
    // Label positions have moved already: a second calculation would
    // start from the final layout and widen again.
    return updateResult;
  }
  // A draft the writer could not finish must never replace the code.
  std::string framesFailure;
  bool ok = !code.error;
  if (keptAsRead) {
    // Only the label scan's fields, each in the width it was read with and
    // every label where the scan found it: none can widen, invert or re-pad,
    // and the calculation only gives each its value.
    ok = ok && refCalculator.calculate(LabelsRefCalculator::Fast);
  } else {
    LabelsRefCalculator::BeforeMove frameInverted;
    // From class version 50 the type checker wants a frame at every branch target.
    if (code.version >= 50) {
      frameInverted = [this, &framesFailure](const std::vector<size_t>& inverted) {
        return frameInvertedBranches(inverted, framesFailure);
      };
    }
    ok = ok && refCalculator.calculate(LabelsRefCalculator::Fast, frameInverted);
  }
  if (code.error) {
    markError(false, "Cannot write the code of " + where() + ": the rewritten code is incomplete.");
  } else if (!framesFailure.empty()) {
    markError(false, "Cannot write the code of " + where() +
                         ": a conditional branch out of reach needs a frame after it, and " + framesFailure +
                         ".");
  } else if (!ok) {
    markError(false, "Cannot write the code of " + where() + ": " + refCalculator.failure() + ".");
  }
  // Only checked here: the fields are patched as the code is written, so no
  // copy of the code is made.
  const size_t size = code.size();
  resizedPlaces.clear();
  u4 length = static_cast<u4>(size);
  const LabelRefs& refs = refCalculator.references();
  // The scan's fields lie inside the code it scanned, which a code kept as
  // read still is.
  for (size_t i = 0; ok && !keptAsRead && i < refs.size(); ++i) {
    const LabelRef& r = refs[i];
    size_t p = static_cast<size_t>(r.position);
    switch (r.type) {
      case LabelRef::Short:
      case LabelRef::Widenable:
      case LabelRef::Invertible:
        ok = p + 2 <= size;
        break;
      case LabelRef::Long:
        ok = p + 4 <= size;
        break;
      case LabelRef::Widened:
        ok = p >= 1 && p + 2 <= size;
        if (ok) {
          resizedPlaces.push_back(i);
          length += 2;
        }
        break;
      case LabelRef::Inverted:
        ok = p >= 1 && p + 2 <= size && InvertedBranchFrames::inverse(code.data()[p - 1]) != 0;
        if (ok) {
          resizedPlaces.push_back(i);
          length += LabelsRefCalculator::INVERSION_GROWTH;
        }
        break;
      case LabelRef::SwitchPadding:
        if (refCalculator.finalPadding(i) != refCalculator.draftPadding(i)) {
          resizedPlaces.push_back(i);
          length += static_cast<u4>(refCalculator.finalPadding(i) - refCalculator.draftPadding(i));
        }
        break;
    }
  }
  resolvedOk = ok;
  finalLength = length;
  if (!ok) {
    markError(false, "Cannot write the code of " + where() + ": a branch field lies outside the code.");
  } else if (length >= 65536) {
    // The JVM takes at most 65535 bytes of code per method.
    markError(false, "Cannot write the code of " + where() + ": " + std::to_string(length) +
                         " bytes of code, more than 65535.");
  }
  if (!resizedPlaces.empty()) {
    updated = true;
    updateResult = ok;
  }
  if (ok && stackMapTable.isLoaded()) {
    u2 previous = 0xFFFF;
    for (auto it = stackMapTable.begin(); it != stackMapTable.end(); ++it) {
      u2 at = toBc((*it)->label);
      (*it)->offsetDelta = static_cast<u2>(at - previous - 1);
      previous = at;
    }
  }
  return ok;
}

void CodeBuffer::writeInChunks(ClassBytesStream& out) const {
  if (!initialised) {
    if (code.size() >= 65536) {
      out.error = true;
      return;
    }
    out << static_cast<u4>(code.size());
    out.copyBuffer(code.data(), static_cast<unsigned>(code.size()));
    return;
  }
  if (code.error || finalLength >= 65536 || !resolvedOk) {
    out.error = true;
    return;
  }
  out << finalLength;
  if (resizedPlaces.empty() && writeInPlace(out)) {
    return;
  }
  // The fields in code order: each chunk of the draft up to a field, then the
  // field's resolved value (or what a widened, inverted or re-padded place
  // becomes).
  const LabelRefs& refs = refCalculator.references();
  const unsigned char* draftBytes = code.data();
  const size_t size = code.size();
  size_t from = 0;
  static const unsigned char zeros[4] = {0, 0, 0, 0};
  auto copyTo = [&](size_t at) {
    if (at < from || at > size) {
      return false;
    }
    out.copyBuffer(draftBytes + from, static_cast<unsigned>(at - from));
    from = at;
    return true;
  };
  for (size_t i = 0; i < refs.size() && !out.error; ++i) {
    const LabelRef& r = refs[i];
    const size_t at = static_cast<size_t>(r.position);
    bool ok = true;
    switch (r.type) {
      case LabelRef::Short:
      case LabelRef::Widenable:
      case LabelRef::Invertible:
        ok = copyTo(at);
        if (ok) {
          out << static_cast<u2>(r.value);
          from = at + 2;
        }
        break;
      case LabelRef::Long:
        ok = copyTo(at);
        if (ok) {
          out << static_cast<u4>(r.value);
          from = at + 4;
        }
        break;
      case LabelRef::Widened: {
        ok = at >= 1 && copyTo(at - 1);
        if (ok) {
          u1 o = draftBytes[at - 1];
          if (o == Opcodes::goto_) o = Opcodes::goto_w;
          if (o == Opcodes::jsr) o = Opcodes::jsr_w;
          out << o << static_cast<u4>(r.value);
          from = at + 2;
        }
        break;
      }
      case LabelRef::Inverted:
        ok = at >= 1 && copyTo(at - 1);
        if (ok) {
          // The opposite condition skips itself and the goto_w.
          out << InvertedBranchFrames::inverse(draftBytes[at - 1]) << static_cast<u2>(3 + 5)
              << static_cast<u1>(Opcodes::goto_w) << static_cast<u4>(r.value);
          from = at + 2;
        }
        break;
      case LabelRef::SwitchPadding:
        if (refCalculator.finalPadding(i) != refCalculator.draftPadding(i)) {
          ok = copyTo(at);
          if (ok) {
            out.copyBuffer(zeros, static_cast<unsigned>(refCalculator.finalPadding(i)));
            from = at + static_cast<size_t>(refCalculator.draftPadding(i));
          }
        }
        break;
    }
    // Fields out of code order or overlapping: never from the decoder or
    // the writer, refused rather than written wrong.
    if (!ok) {
      out.error = true;
      return;
    }
  }
  if (!copyTo(size)) {
    out.error = true;
  }
}

template <typename Field>
bool CodeBuffer::forEachPlacedField(size_t size, size_t& end, Field&& field) const {
  const LabelRefs& refs = refCalculator.references();
  size_t from = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    const LabelRef& r = refs[i];
    size_t width = 0;
    switch (r.type) {
      case LabelRef::Short:
      case LabelRef::Widenable:
      case LabelRef::Invertible:
        width = 2;
        break;
      case LabelRef::Long:
        width = 4;
        break;
      case LabelRef::SwitchPadding:
        if (refCalculator.finalPadding(i) == refCalculator.draftPadding(i)) {
          continue;
        }
        break;
      case LabelRef::Widened:
      case LabelRef::Inverted:
        break;
    }
    const size_t at = static_cast<size_t>(r.position);
    if (width == 0 || r.position < 0 || at < from || at + width > size ||
        !field(from, at, width, static_cast<u4>(r.value))) {
      return false;
    }
    from = at + width;
  }
  end = from;
  return true;
}

// No place grows (most codes): the draft is copied in one piece and each
// field resolved where it landed. False, with nothing written, for a field
// that is out of order, outside the code or changes size: the chunked write
// then refuses or places it.
bool CodeBuffer::writeInPlace(ClassBytesStream& out) const {
  if (out.error || static_cast<size_t>(out.getPosition()) != out.size()) {
    return false;
  }
  const size_t base = out.size();
  const size_t size = code.size();
  out.copyBuffer(code.data(), static_cast<unsigned>(size));
  unsigned char* written = out.bytes.data() + base;
  size_t end = 0;
  const bool placed = forEachPlacedField(size, end, [written](size_t, size_t at, size_t width, u4 value) {
    for (size_t k = 0; k < width; ++k) {
      written[at + k] = static_cast<unsigned char>(value >> (8 * (width - 1 - k)));
    }
    return true;
  });
  if (!placed) {
    out.bytes.resize(base);
    out.seekTo(static_cast<int>(base));
  }
  return placed;
}

// As writeInPlace would write it: the draft between the fields, each field
// as resolved; a place that grows, a field out of order or outside the code
// answers false.
bool CodeBuffer::writesAs(const unsigned char* data, size_t available, size_t& used) const {
  const size_t size = code.size();
  if (available < 4 || size > available - 4) {
    return false;
  }
  const u4 length = static_cast<u4>(data[0]) << 24 | static_cast<u4>(data[1]) << 16 |
                    static_cast<u4>(data[2]) << 8 | data[3];
  if (size >= 65536 || length != size) {
    return false;
  }
  const unsigned char* read = data + 4;
  const unsigned char* draftBytes = code.data();
  // A code still read where it lies is compared with itself (most codes
  // without a branch): the same bytes, with nothing to compare.
  const bool inPlace = draftBytes == read;
  auto same = [read, draftBytes, inPlace](size_t from, size_t to) {
    return inPlace || from == to || std::memcmp(draftBytes + from, read + from, to - from) == 0;
  };
  used = 4 + size;
  if (!initialised) {
    return same(0, size);
  }
  if (code.error || !resolvedOk || finalLength != size || !resizedPlaces.empty()) {
    return false;
  }
  size_t end = 0;
  const bool placed =
      forEachPlacedField(size, end, [&same, read](size_t from, size_t at, size_t width, u4 value) {
        if (!same(from, at)) {
          return false;
        }
        for (size_t k = 0; k < width; ++k) {
          if (read[at + k] != static_cast<unsigned char>(value >> (8 * (width - 1 - k)))) {
            return false;
          }
        }
        return true;
      });
  return placed && same(end, size);
}

}  // namespace RUD
