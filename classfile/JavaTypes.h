#pragma once

#include <cstdint>

#include "classfile/ClassBytesStream.h"
#include "classfile/Context.h"

namespace RUD {

// A label in place of a bytecode offset; ids are handed out per Code attribute.
struct LabelId {
  LabelId() = default;
  explicit LabelId(int32_t i) : id(i) {}

  bool operator==(const LabelId& o) const { return id == o.id; }
  bool operator!=(const LabelId& o) const { return id != o.id; }
  bool operator<(const LabelId& o) const { return id < o.id; }

  static const LabelId Invalid;

  int32_t id = 0xFFFF;
};

// Turns the bytecode offsets of a Code attribute's tables into labels and back.
class LabelsMapper {
 public:
  virtual ~LabelsMapper() = default;
  virtual LabelId newLabel() = 0;
  virtual LabelId newLabelAt(u4 offset) = 0;
  // Labels the offsets of `count` encoded table entries, `size` bytes
  // apart, as newLabelAt does each, in order: an entry starts with a u2
  // offset, followed when `ranges` by a u2 length that names a second
  // offset (the start plus the length). One call for a whole table.
  virtual void newLabelsAt(const unsigned char* entries, u4 count, u4 size, bool ranges) {
    for (u4 i = 0; i < count; ++i, entries += size) {
      const u4 start = static_cast<u4>(entries[0] << 8 | entries[1]);
      newLabelAt(start);
      if (ranges) {
        newLabelAt(start + static_cast<u4>(entries[2] << 8 | entries[3]));
      }
    }
  }
  // 0xFFFF when the label has no position.
  virtual u2 toBc(const LabelId& label) const = 0;
  // The offset of the `new` instruction that an uninitialized type naming
  // `label` stands for: the label's own offset, unless a rewrite put code
  // between the label and its `new` (the type must name the instruction).
  virtual u2 newInstructionBc(const LabelId& label) const { return toBc(label); }
  // Whether the label has a position in the code: a table entry or branch
  // naming one that has none cannot be written.
  virtual bool placed(const LabelId& label) const = 0;
  // toBc's answer for a placed label, -1 for one that is not: one call
  // where a table entry asked placed and then toBc.
  virtual int32_t position(const LabelId& label) const { return placed(label) ? toBc(label) : -1; }
  virtual Context* context() const = 0;
  // True when the label at `offset` of the code as read still stands at that
  // offset: a table naming only such offsets is written back as read.
  virtual bool keepsOffset(u4 offset) const {
    (void)offset;
    return false;
  }
};

namespace Java {

// code: the newarray operand (4 to 11), 12 for void, 13 for references;
// index: the type's column in the writer's typed opcode tables.
struct Type {
  u2 code;
  u2 index;

  bool operator==(const Type& o) const { return code == o.code && index == o.index; }

  // Type code to index, for building the type of a newarray operand; codes
  // outside the table above answer 0.
  static const u2 INDICES[20];
};

template <u2 CODE, typename V, u2 INDEX>
struct ConstPrimType {
  explicit ConstPrimType(V v) : type(TYPE), value(v) {}

  static constexpr Type TYPE = {CODE, INDEX};

  Type type;
  V value;
};

typedef ConstPrimType<4, bool, 8> Boolean;
typedef ConstPrimType<5, uint16_t, 6> Char;
typedef ConstPrimType<6, float, 2> Float;
typedef ConstPrimType<7, double, 3> Double;
typedef ConstPrimType<8, uint8_t, 5> Byte;
typedef ConstPrimType<9, int16_t, 7> Short;
typedef ConstPrimType<10, int32_t, 0> Int;
typedef ConstPrimType<11, int64_t, 1> Long;

struct Void {
  static constexpr Type TYPE = {12, 9};
};

struct ConstObjectType {
  explicit ConstObjectType(void*& v) : type(TYPE), value(v) {}

  static constexpr Type TYPE = {13, 4};

  Type type;
  void*& value;
};

// The object constant of aconst_null.
extern const ConstObjectType null;

}  // namespace Java

// The library's null pointer, referred to by Java::null.
extern void* nullValue;

}  // namespace RUD
