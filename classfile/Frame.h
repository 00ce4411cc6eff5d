#pragma once

#include <string>
#include <vector>

#include "classfile/ClassBytesStream.h"
#include "classfile/Context.h"
#include "classfile/InternedName.h"
#include "classfile/JavaTypes.h"

namespace RUD {

class ConstPool;

// One verification type of a stack-map frame. An Uninitialized type names its
// `new` instruction either by code offset (index, as in the file) or by label
// (index 0xFFFF): read types are turned into labels at once, so that they follow
// the instruction when code moves. The label is the one at the `new`'s offset as
// read; code a rewrite inserts after that label, before the `new`, does not
// take the type along (LabelsMapper::newInstructionBc).
class VerificationType {
 public:
  enum Tag : u1 {
    TopTag = 0,
    IntegerTag,
    FloatTag,
    DoubleTag,
    LongTag,
    NullTag,
    UninitializedThisTag,
    ObjectTag,
    UninitializedTag
  };

  VerificationType() = default;
  explicit VerificationType(u1 t) : tag(t) {}
  // An object entry of that class, added to c's pool (its name then a view
  // of the pool's text).
  VerificationType(Context* c, const std::string& className);

  // Offset form to label form, or label form to the label's current offset.
  void update(LabelsMapper* mapper);

  // Tag and index only: class names and labels take no part.
  bool operator==(const VerificationType& o) const { return tag == o.tag && index == o.index; }
  bool operator!=(const VerificationType& o) const { return !(*this == o); }
  bool hasIndex() const { return tag == ObjectTag || tag == UninitializedTag; }

  static const VerificationType Top, Integer, Float, Double, Long, Null, UninitializedThis, Object,
      Uninitialized;

  // Set to a literal, a pool text or InternedName::intern(context, text).
  InternedName className;
  u1 tag = TopTag;
  u2 index = 0xFFFF;
  LabelId label;
};

ClassBytesStream& operator<<(ClassBytesStream& s, const VerificationType& t);
ClassBytesStream& operator>>(ClassBytesStream& s, VerificationType& t);

// In the class's memory when made for a class's code: the lists of the
// running frame, the frame at each label, the entry frame and every
// stack-map entry were most of a rewrite's heap allocations.
typedef std::vector<VerificationType, ArenaAllocator<VerificationType>> VerificationTypes;

// The allocator of the lists of c's frames: c's memory, or the heap without
// a context.
inline ArenaAllocator<VerificationType> typesIn(Context* c) {
  return ArenaAllocator<VerificationType>(c != nullptr ? &c->arena : nullptr);
}

// The locals and the operand stack at one code position, where the method's
// stack-map table (or a visitor) says what they hold. Nothing here infers them.
class Frame : public Contextable {
 public:
  explicit Frame(Context* c) : Contextable(c), locals(typesIn(c)), stack(typesIn(c)) {}
  explicit Frame(bool) : Contextable(nullptr), valid(false) {}
  // Invalid and empty, its lists to be filled in c's memory.
  static Frame invalidIn(Context* c) {
    Frame f(c);
    f.context = nullptr;
    f.valid = false;
    return f;
  }
  Frame(Context* c, const VerificationTypes& locals, const VerificationTypes& stack);
  Frame(const Frame& o) = default;
  // Moves the lists: a frame passed or returned by value (the entry frame,
  // a table's full frame) copied every verification type with its name.
  Frame(Frame&& o) = default;
  // Takes context, lists and validity over; argumentSlots stays the target's own.
  Frame& operator=(Frame o) {
    swap(o);
    return *this;
  }
  void swap(Frame& o);
  // Takes o's content into this frame's own lists (no allocation once they
  // are large enough); argumentSlots included.
  void assign(const Frame& o);

  bool operator==(const Frame& o) const;
  bool operator!=(const Frame& o) const { return !(*this == o); }

  // False, with the frame unchanged, when slot falls on the second half of a
  // long or double.
  bool insertLocalAt(u2 slot, const VerificationType& type);

  static void updateVerificationTypeVector(ConstPool& pool, VerificationTypes& list);

  static const Frame Invalid;

  VerificationTypes locals;
  VerificationTypes stack;
  u2 argumentSlots = 0;
  bool valid = true;
};

}  // namespace RUD
