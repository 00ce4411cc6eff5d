#pragma once

#include <string>
#include <string_view>

#include "classfile/Array.h"
#include "classfile/Attribute.h"
#include "classfile/JavaTypes.h"
#include "classfile/LabeledTableAttribute.h"

namespace RUD {

// Line numbers and local variables of a Code attribute, with labels in place
// of offsets: they follow their instructions when code is inserted or removed.
class LineNumber {
 public:
  LineNumber() = default;
  explicit LineNumber(LabelsMapper* m) : mapper(m) {}
  LineNumber(LabelsMapper* m, u2 line);

  static LineNumber Invalid;

  LabelId start;
  u2 line = 0;
  LabelsMapper* mapper = nullptr;
};

// LocalVariable and LocalVariableType differ only in what their second text is.
class LocalVariableBase {
 public:
  LabelId start;
  LabelId end;
  // The texts are views of the pool's Utf8 entries (valid as long as the
  // pool): a method's table names every local, and copying each cost an
  // allocation at every visit.
  std::string_view name;
  u2 index = 0;
  LabelsMapper* mapper = nullptr;
  u2 nameIndex = 0;

  void read(ClassBytesStream& s, std::string_view& text, u2& textIndex);
  void write(ClassBytesStream& s, u2 textIndex) const;

 protected:
  LocalVariableBase() = default;
  explicit LocalVariableBase(LabelsMapper* m) : mapper(m) {}
  LocalVariableBase(LabelsMapper* m, u2 slot);
  // Adds the name and the text to the pool (in that order) and views them there.
  void addNames(const std::string& n, const std::string& text, std::string_view& textView, u2& textIndex,
                const char* lead);
};

class LocalVariable : public LocalVariableBase {
 public:
  LocalVariable() = default;
  explicit LocalVariable(LabelsMapper* m) : LocalVariableBase(m) {}
  LocalVariable(LabelsMapper* m, u2 index, const std::string& name, const std::string& descriptor);

  static LocalVariable Invalid;

  std::string_view descriptor;
  u2 descriptorIndex = 0;
};

class LocalVariableType : public LocalVariableBase {
 public:
  LocalVariableType() = default;
  explicit LocalVariableType(LabelsMapper* m) : LocalVariableBase(m) {}
  LocalVariableType(LabelsMapper* m, u2 index, const std::string& name, const std::string& signature);

  static LocalVariableType Invalid;

  std::string_view signature;
  u2 signatureIndex = 0;
};

ClassBytesStream& operator>>(ClassBytesStream& s, LineNumber& e);
ClassBytesStream& operator<<(ClassBytesStream& s, const LineNumber& e);
ClassBytesStream& operator>>(ClassBytesStream& s, LocalVariable& e);
ClassBytesStream& operator<<(ClassBytesStream& s, const LocalVariable& e);
ClassBytesStream& operator>>(ClassBytesStream& s, LocalVariableType& e);
ClassBytesStream& operator<<(ClassBytesStream& s, const LocalVariableType& e);

// Where the code offsets of one encoded entry are: a line's start, a local's
// start and end (start plus length).
struct LineNumberOffsets {
  static constexpr u4 SIZE = 4;
  static constexpr bool RANGES = false;
  template <typename F>
  static bool each(const unsigned char* e, F f) {
    return f(static_cast<u4>(e[0] << 8 | e[1]));
  }
};
struct LocalVariableOffsets {
  static constexpr u4 SIZE = 10;
  static constexpr bool RANGES = true;
  template <typename F>
  static bool each(const unsigned char* e, F f) {
    const u4 start = static_cast<u4>(e[0] << 8 | e[1]);
    return f(start) && f(start + static_cast<u4>(e[2] << 8 | e[3]));
  }
};

// A debug table of a Code attribute. A rewrite that moves no offset the
// table names leaves it as read: visiting a code only labels those offsets
// (so that the labels follow the rewrite), and the table is read and
// re-encoded only when the rewritten code moved one of them. Decoding and
// re-encoding every line and local of every visited method was a tenth of
// the rewrite's cost, almost always to give back the same bytes.
template <typename T, typename Offsets>
class DebugTableAttribute : public LabeledTableAttribute<T> {
 public:
  using LabeledTableAttribute<T>::LabeledTableAttribute;

  // Before a visit: labels every offset the unread table names, or reads
  // the table when its shape is not the expected one (reading then refuses
  // it as before).
  void prepareVisit() const {
    if (this->isLoaded() || labelled) {
      return;
    }
    labelled = labelTables();
    if (!labelled) {
      this->load();
    }
  }
  // Before a rewrite that labels the table's offsets only once its draft
  // is adopted (see CodeBuffer::keepReadPositions): true when there is
  // something to label then; a table of another shape is read now, as
  // prepareVisit reads it.
  bool deferLabels() const {
    if (this->isLoaded() || labelled || this->indices.empty()) {
      return false;
    }
    if (forEachTable([](const unsigned char*, u4) { return true; })) {
      return true;
    }
    this->load();
    return false;
  }
  // After that rewrite: label(entries, count, size, ranges) labels each
  // table's offsets at the draft, false when the rewrite kept no draft
  // positions (the code was kept as read or not rewritten: the offsets as
  // read still hold).
  template <typename L>
  void labelDeferred(L label) const {
    if (this->isLoaded() || labelled) {
      return;
    }
    labelled = forEachTable([&label](const unsigned char* entries, u4 count) {
      return label(entries, count, Offsets::SIZE, Offsets::RANGES);
    });
  }
  // Before the table is written, once the code's final layout is known:
  // reads a labelled, still unread table when the code moved an offset it
  // names, so that it is re-encoded at the new offsets.
  void followCode() const {
    if (!labelled || this->isLoaded()) {
      return;
    }
    if (!forEachOffset([this](u4 offset) { return this->mapper->keepsOffset(offset); })) {
      this->load();
    }
  }

 private:
  // The entries of one table, and their count; null when the table's shape
  // is not the expected one.
  static const unsigned char* entriesOf(const Attribute& raw, u4& count) {
    const unsigned char* d = raw.info.data;
    if (d == nullptr || raw.info.length < 2) {
      return nullptr;
    }
    count = static_cast<u4>(d[0] << 8 | d[1]);
    if (raw.info.length != 2 + static_cast<u8>(count) * Offsets::SIZE) {
      return nullptr;
    }
    return d + 2;
  }
  // g(entries, count) for each table, in order; false when there is no
  // mapper, at the first table of another shape, or when g says so.
  template <typename G>
  bool forEachTable(G g) const {
    if (this->mapper == nullptr) {
      return false;
    }
    for (int position : this->indices) {
      u4 count = 0;
      const unsigned char* entries = entriesOf((*this->rawList)[static_cast<unsigned>(position)], count);
      if (entries == nullptr || !g(entries, count)) {
        return false;
      }
    }
    return true;
  }
  // Labels the offsets table by table, a call each (a call per offset was
  // most of the labelling's cost); false at the first table of another shape.
  bool labelTables() const {
    return forEachTable([this](const unsigned char* entries, u4 count) {
      this->mapper->newLabelsAt(entries, count, Offsets::SIZE, Offsets::RANGES);
      return true;
    });
  }
  template <typename F>
  bool forEachOffset(F f) const {
    return forEachTable([&f](const unsigned char* entries, u4 count) {
      for (u4 i = 0; i < count; ++i) {
        if (!Offsets::each(entries + static_cast<size_t>(i) * Offsets::SIZE, f)) {
          return false;
        }
      }
      return true;
    });
  }

  mutable bool labelled = false;
};

template <>
class TypedAttribute<Array<LineNumber>> : public DebugTableAttribute<LineNumber, LineNumberOffsets> {
  using DebugTableAttribute::DebugTableAttribute;
};
template <>
class TypedAttribute<Array<LocalVariable>> : public DebugTableAttribute<LocalVariable, LocalVariableOffsets> {
  using DebugTableAttribute::DebugTableAttribute;
};
template <>
class TypedAttribute<Array<LocalVariableType>>
    : public DebugTableAttribute<LocalVariableType, LocalVariableOffsets> {
  using DebugTableAttribute::DebugTableAttribute;
};

}  // namespace RUD
