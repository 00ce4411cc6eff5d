#pragma once

#include "classfile/Array.h"
#include "classfile/Attribute.h"
#include "classfile/Factory.h"
#include "classfile/Frame.h"
#include "classfile/LabeledTableAttribute.h"

namespace RUD {

// The kind of entry the writer gives a frame after the one before it, with
// the locals it chops or the locals it keeps before those it appends.
struct FrameForm {
  enum Kind : u1 { Same, Same1Stack, Chop, Append, Full };
  Kind kind = Full;
  u2 count = 0;
};

// One entry of a StackMapTable, tied to a label of its code instead of an offset.
class StackMapFrame {
 public:
  explicit StackMapFrame(LabelsMapper* m) : mapper(m) {}
  virtual ~StackMapFrame() = default;

  // `new (mapper) Kind(mapper, ...)` makes the entry in the memory of the
  // mapper's class when it has one: a heap object per entry read or written
  // was a tenth of a rewrite's allocations. `delete` then only ends its life;
  // entries made by plain `new` live on the heap as usual.
  static void* operator new(size_t size, LabelsMapper* m);
  static void* operator new(size_t size);
  static void operator delete(void* p);
  static void operator delete(void* p, LabelsMapper* m);
  // The allocator of the lists of an entry of m's code.
  static ArenaAllocator<VerificationType> typesOf(LabelsMapper* m);

  virtual void apply(Frame&) const {}
  virtual void write(ClassBytesStream&) const {}
  // The entry's bytes from p on, as write gives them, for a table written in
  // one run: the end of what was put, or nullptr (nothing put) when its
  // bytes might not fit before end or the kind writes only to a stream. An
  // uninitialized type whose label has no position sets `unplaced` and
  // returns where that type would have gone: nothing after it is written.
  virtual unsigned char* encode(unsigned char* p, const unsigned char* end, bool& unplaced) const;
  virtual void read(ClassBytesStream&) {}
  // The lists of verification types the entry writes, null where it has none.
  virtual VerificationTypes* writtenLocals() { return nullptr; }
  virtual VerificationTypes* writtenStack() { return nullptr; }
  // Whether this is the entry the writer makes for `frame` in `form`: the
  // same kind listing the same types (tag, pool index, `new` label), so
  // that both write the same bytes at the same label. An object type
  // without a pool index is never the same.
  virtual bool writesAs(const FrameForm& form, const Frame& frame) const;
  // The first byte write puts: the kind, and for the kinds with a short
  // form, the delta within it.
  virtual u1 formByte() const { return 0; }
  // A copy in m's memory.
  virtual StackMapFrame* copyIn(LabelsMapper* m) const;

  // Lists of verification types; reading turns Uninitialized offsets into
  // labels, writing turns them back on a copy.
  static void write(ClassBytesStream& s, const VerificationTypes& list, bool withCount, LabelsMapper* mapper);
  static void read(ClassBytesStream& s, VerificationTypes& list, LabelsMapper* mapper);
  static void read(ClassBytesStream& s, VerificationTypes& list, u2 count, LabelsMapper* mapper);

  static StackMapFrame Invalid;

  LabelId label;
  LabelsMapper* mapper;
  bool hasOffsetDelta = false;
  // The entry's first byte as read (0 for one made otherwise).
  u1 readByte = 0;
  u2 offsetDelta = 0;
};

ClassBytesStream& operator>>(ClassBytesStream& s, StackMapFrame& f);
ClassBytesStream& operator<<(ClassBytesStream& s, const StackMapFrame& f);

class StackMapFrameSame : public StackMapFrame {
 public:
  static constexpr u1 UPPER_BOUND_FRAME = 64;
  static constexpr u1 EXTENDED_FRAME = 251;

  explicit StackMapFrameSame(LabelsMapper* m) : StackMapFrame(m) {}
  StackMapFrameSame(LabelsMapper* m, u1 type);
  void apply(Frame& f) const override;
  void write(ClassBytesStream& s) const override;
  unsigned char* encode(unsigned char* p, const unsigned char* end, bool& unplaced) const override;
  bool writesAs(const FrameForm& form, const Frame& frame) const override;
  u1 formByte() const override;
  StackMapFrame* copyIn(LabelsMapper* m) const override;

  static const bool registered;
  static const bool registeredEx;
};

class StackMapFrameSame1Stack : public StackMapFrame {
 public:
  static constexpr u1 UPPER_BOUND_FRAME = 128;
  static constexpr u1 EXTENDED_FRAME = 247;

  StackMapFrameSame1Stack(LabelsMapper* m, const VerificationTypes& s)
      : StackMapFrame(m), stack(s, typesOf(m)) {}
  StackMapFrameSame1Stack(LabelsMapper* m, u1 type);
  void apply(Frame& f) const override;
  void write(ClassBytesStream& s) const override;
  unsigned char* encode(unsigned char* p, const unsigned char* end, bool& unplaced) const override;
  void read(ClassBytesStream& s) override;
  VerificationTypes* writtenStack() override { return &stack; }
  bool writesAs(const FrameForm& form, const Frame& frame) const override;
  u1 formByte() const override;
  StackMapFrame* copyIn(LabelsMapper* m) const override;

  static const bool registered;
  static const bool registeredEx;

  VerificationTypes stack;
};

class StackMapFrameChop : public StackMapFrame {
 public:
  static constexpr u1 HIGH_BOUND_TAG = 251;

  StackMapFrameChop(LabelsMapper* m, int count);
  StackMapFrameChop(LabelsMapper* m, u1 type);
  void apply(Frame& f) const override;
  void write(ClassBytesStream& s) const override;
  unsigned char* encode(unsigned char* p, const unsigned char* end, bool& unplaced) const override;
  bool writesAs(const FrameForm& form, const Frame& frame) const override;
  u1 formByte() const override;
  StackMapFrame* copyIn(LabelsMapper* m) const override;

  static const bool registered;

  u2 count = 0;
};

class StackMapFrameAppend : public StackMapFrame {
 public:
  static constexpr u1 LOW_BOUND_TAG = 251;

  StackMapFrameAppend(LabelsMapper* m, const VerificationTypes& locals, int prefix);
  StackMapFrameAppend(LabelsMapper* m, u1 type);
  void apply(Frame& f) const override;
  void write(ClassBytesStream& s) const override;
  unsigned char* encode(unsigned char* p, const unsigned char* end, bool& unplaced) const override;
  void read(ClassBytesStream& s) override;
  VerificationTypes* writtenLocals() override { return &locals; }
  bool writesAs(const FrameForm& form, const Frame& frame) const override;
  u1 formByte() const override;
  StackMapFrame* copyIn(LabelsMapper* m) const override;

  static const bool registered;

  u2 count = 0;
  VerificationTypes locals;
};

class StackMapFrameFull : public StackMapFrame {
 public:
  static constexpr u1 FRAME_TAG = 255;

  StackMapFrameFull(LabelsMapper* m, const Frame& f)
      : StackMapFrame(m), locals(f.locals, typesOf(m)), stack(f.stack, typesOf(m)) {}
  StackMapFrameFull(LabelsMapper* m, u1 type);
  void apply(Frame& f) const override;
  void write(ClassBytesStream& s) const override;
  unsigned char* encode(unsigned char* p, const unsigned char* end, bool& unplaced) const override;
  void read(ClassBytesStream& s) override;
  VerificationTypes* writtenLocals() override { return &locals; }
  VerificationTypes* writtenStack() override { return &stack; }
  bool writesAs(const FrameForm& form, const Frame& frame) const override;
  u1 formByte() const override;
  StackMapFrame* copyIn(LabelsMapper* m) const override;

  static const bool registered;

  VerificationTypes locals;
  VerificationTypes stack;
};

// Entries made for a code before its table takes them over; in the class's
// memory when made for a class's code.
typedef std::vector<StackMapFrame*, ArenaAllocator<StackMapFrame*>> StackMapEntries;

// Frame kinds by the upper end of the range of type bytes each serves.
typedef Factory<StackMapFrame, unsigned char, LabelsMapper, false> StackMapFrameFactory;
typedef Array<StackMapFrame, StackMapFrameFactory> StackMapFrames;

// The code's "StackMapTable": parsed on first use, re-encoded once used.
template <>
class TypedAttribute<StackMapFrames> : public LabeledTableAttribute<StackMapFrame, StackMapFrameFactory> {
 public:
  using LabeledTableAttribute::LabeledTableAttribute;

  // The entries encoded into a buffer of its own, handed to the stream a
  // run at a time: a stream write per field and per verification type, each
  // with its checks, was most of re-encoding a table. The same bytes.
  void write(ClassBytesStream& s) const override;
  void read(ClassBytesStream& s) const override;

  // For a code kept as read whose writer found every entry the one it
  // would write, label for label: when the entries, written again, give
  // the bytes they were read from (one attribute, read to its end, each
  // entry in the form its delta asks), drops them, so that the attribute
  // is written as it lies, with no encoding. Read again if asked for, each
  // entry then labelled at its offset as the code's first visit did. False,
  // with nothing changed, otherwise.
  bool releaseAsRead();

 protected:
  StackMapFrame* readEntry(ClassBytesStream& s) const override;
  bool writable(const StackMapFrame& f) const override;

 private:
  // Whether the last read took one attribute's bytes to their end.
  mutable bool readWhole = false;
  mutable bool labelOnRead = false;
};

}  // namespace RUD
