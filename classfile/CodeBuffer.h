#pragma once

#include <map>
#include <memory>
#include <vector>

#include "classfile/Attribute.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/CodeVisitor.h"
#include "classfile/Frame.h"
#include "classfile/LabelsRefCalculator.h"
#include "classfile/StackMapTable.h"

namespace RUD {

class Method;

// The bytes of one method's code, replayed as calls on a visitor chain, and
// the label mapper of every table of the Code attribute.
//
// The first visit rewrites every branch and switch field in place to the
// absolute offset of its target (the draft form), so that the same fields can
// later be resolved by the offset calculator however code moved.
class CodeBuffer : public LabelsMapper, public Contextable {
 public:
  CodeBuffer(Context* c, Attributes& owner);
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;

  // True when the whole code was replayed. A code whose label scan failed,
  // or that holds a rewritten draft, is refused: its fields can no longer be
  // read as the decoder expects.
  bool visit(CodeVisitor& visitor);

  // Asked at every label the decoder and the writer pass: inline for the
  // offsets of the code.
  LabelId labelAt(u4 offset) const {
    return offset < labelsByOffset.size() ? labelOf(labelsByOffset[offset]) : labelBeyond(offset);
  }
  // A copy of the method's entry frame.
  Frame generateBaseFrame() const;
  // The entry frame itself, made once per code: the visit and the writer's
  // start both need it. Made again only when the method's name, descriptor
  // or modifiers, or the class's name, changed since.
  const Frame& entryFrame() const;
  // Passes the loadable constant at index on to the visitor (see
  // CodeBufferDecode.h).
  template <typename Visitor>
  void loadConstant(const ConstPool& pool, u2 index, Visitor& visitor) const;

  // Adopts a rewritten draft with its label positions and stack-map frames.
  void draftReady(const std::map<LabelId, u2>& labelPositions, StackMapEntries& frames);
  // The same, the label positions taken from the calculator (which the
  // writer has handed over already).
  void draftReady(StackMapEntries& frames);
  // Called for a rewrite whose draft is the decoded code itself (the same
  // bytes, every label at its place): the code keeps its bytes and labels,
  // takes the frames and counts as rewritten. False, with nothing changed,
  // when the code was not decoded by a visit of its own.
  bool keepRead(StackMapEntries& frames);
  // The same two, the stack-map table keeping its entries: the writer was
  // given, label for label, the frames they hold and would write each the
  // same. A code kept as read writes such a table as read.
  void draftReadyKeepingTable();
  bool keepReadKeepingTable();
  // Resolves the draft before the code is written; false when it can't be.
  bool update();
  void writeInChunks(ClassBytesStream& out) const;
  // Whether writeInChunks would write exactly the bytes at data (of which
  // `available` may be read), and how many; false whenever that is not
  // certain without writing.
  bool writesAs(const unsigned char* data, size_t available, size_t& used) const;

  u4 size() const { return static_cast<u4>(code.size()); }
  // "method name(descriptor)", and " at offset n" for an offset of 0 or
  // more: the place a refusal names.
  std::string where(int32_t offset = -1) const;
  bool scanFailed() const { return failed; }
  bool isDraft() const { return drafted; }
  // Rewritten into the bytes it was read from, every label in its place.
  bool isKeptAsRead() const { return keptAsRead; }
  LabelsRefCalculator& calculator() { return refCalculator; }
  // One more than the highest label id handed out so far.
  size_t labelIdsInUse() const { return static_cast<size_t>(nextLabel); }

  LabelId newLabel() override;
  LabelId newLabelAt(u4 offset) override;
  void newLabelsAt(const unsigned char* entries, u4 count, u4 size, bool ranges) override;
  u2 toBc(const LabelId& label) const override;
  u2 newInstructionBc(const LabelId& label) const override;
  bool placed(const LabelId& label) const override;
  int32_t position(const LabelId& label) const override;
  Context* context() const override { return Contextable::context; }
  // The class's memory, or none.
  Arena* arena() const { return Contextable::context != nullptr ? &Contextable::context->arena : nullptr; }
  // Call after update: the final positions are known then.
  bool keepsOffset(u4 offset) const override;

  // For a rewrite whose calls reach the code's writer alone, which writes
  // each decoded instruction as one, in order: the visit labels no offset
  // that only a debug table names. Its draft's adoption keeps where each
  // instruction as read went, and newLabelsAtDraft then labels those
  // offsets at their instructions' draft positions, which is where the
  // writer would have placed their labels.
  void keepReadPositions() { readPositionsWanted = true; }
  // After such a rewrite adopted its draft: labels a table's encoded entries
  // as newLabelsAt does, each offset of the code as read placed at the
  // draft position of its instruction; an offset at no instruction's start
  // (nor the end) gets a label that is never placed, as a visit leaves it.
  // False, with nothing done, when no positions were kept.
  bool newLabelsAtDraft(const unsigned char* entries, u4 count, u4 size, bool ranges);
  // Forgets the positions kept, or the wish to keep them.
  void dropReadPositions();

  // The pool constant the decoder's last ldc passed on, by kind and value
  // bits (or where its text lies in the pool and its length). The writer
  // takes its index for an equal value instead of looking the constant up,
  // which on the first add indexes the whole pool.
  struct ConstantHint {
    u1 tag = 0;
    u8 bits = 0;
    const char* text = nullptr;
    size_t textSize = 0;
    u2 index = 0;
    // The pool the constant is in.
    const ConstPool* pool = nullptr;
  };
  // The index of the hinted constant when it is of this kind and value and
  // in this pool; -1 otherwise. A text matches only the very view the
  // decoder passed on (the same address and length), never another string
  // of equal content.
  int hintedIndex(const ConstPool* pool, u1 tag, u8 bits, std::string_view text = std::string_view()) const {
    const ConstantHint& h = lastConstant;
    return h.tag == tag && h.bits == bits && h.text == text.data() && h.textSize == text.size() &&
                   h.pool == pool
               ? h.index
               : -1;
  }

  // The `new` instructions of the code as read, for the writer. While the
  // decoder passes one on, it is named here by the label at its offset and
  // its class constant; a writer that writes that `new` somewhere else than
  // at the label (code was inserted between them) gives it a label of its
  // own, and uninitialized types naming the offset's label then stand for
  // that one. Cleared when a write begins.
  LabelId passingNewLabel;
  u2 passingNewClass = 0;
  // The label the writer's `new` was written at: the offset's label if it
  // names the `new` being passed on with that class constant, else Invalid.
  // The pass-on ends either way.
  LabelId takePassingNew(u2 classIndex) {
    const LabelId l = passingNewLabel;
    passingNewLabel = LabelId::Invalid;
    return classIndex == passingNewClass ? l : LabelId::Invalid;
  }
  void newInstructionAt(LabelId offsetLabel, LabelId own) { newInstructions[offsetLabel] = own; }
  void clearNewInstructions() { newInstructions.clear(); }
  // The label a `new` got of its own, for the label at its offset as read;
  // Invalid when the `new` stayed at that label.
  LabelId newInstructionLabel(const LabelId& offsetLabel) const {
    if (newInstructions.empty()) return LabelId::Invalid;
    auto it = newInstructions.find(offsetLabel);
    return it == newInstructions.end() ? LabelId::Invalid : it->second;
  }

  Method* method = nullptr;
  ClassBytesStream code;
  ClassBytesStream draft;
  TypedAttribute<StackMapFrames> stackMapTable;

 private:
  LabelId resolve(const LabelId& label) const;
  LabelId labelBeyond(u4 offset) const;
  // newLabelAt past the slots, or once a draft replaced the code as read.
  LabelId newLabelAtSlow(u4 offset);
  void adoptDraft();
  // Before the draft replaces the code: the draft position of each
  // instruction as read (and of the end), walking both codes in step.
  void mapReadPositions();
  bool writeInPlace(ClassBytesStream& out) const;
  // Calls field(from, at, width, value) for each field of the code whose
  // value is written in place, in order (from: where the previous one
  // ended), and sets end past the last. False for a field that changes
  // size, is out of order or lies outside size bytes, and when field
  // answers false.
  template <typename Field>
  bool forEachPlacedField(size_t size, size_t& end, Field&& field) const;
  void returnDraftBuffer();
  void placeLabel(LabelId label, u4 position);
  void adoptFrames(StackMapEntries& frames);
  // keepRead's part for the code itself: false when it cannot be kept.
  bool keepDecoded();
  // The frames after the conditional branches (references by index) that
  // are written inverted over a goto_w; false with why set when one cannot
  // be derived.
  bool frameInvertedBranches(const std::vector<size_t>& inverted, std::string& why);
  void makeEntryFrame(Frame& f) const;
  bool scanLabels();
  void scanStackMap();
  // Passes each instruction and label of the code on to the visitor: any
  // CodeVisitor, or the writer itself (see CodeBufferDecode.h).
  template <typename Visitor>
  bool decode(Visitor& visitor);
  // The label at an instruction's start (or the end), if any, and its frame.
  void emitLabels(u4 offset, LabelId label, CodeVisitor& visitor);
  // A label at or past the next frame's offset: with the frame when it is
  // the frame's label.
  void emitFramedLabel(u4 offset, LabelId label, CodeVisitor& visitor);
  // A label without a frame.
  void passOn(LabelId label, CodeVisitor& visitor);
  void frameCursorMoved();

  // By label id: the id of the first label at its position plus one, 0
  // for a label that is the first (most). See placeLabel.
  std::vector<int32_t, ArenaAllocator<int32_t>> aliases;
  // Labels of ids this code did not hand out: almost always empty.
  std::map<LabelId, LabelId> otherAliases;
  void alias(LabelId label, LabelId first);
  // See passingNewLabel: almost always empty.
  std::map<LabelId, LabelId> newInstructions;
  // Labels by code offset: dense up to the largest offset a Code can have,
  // a map beyond it (only malformed tables name such offsets).
  static constexpr u4 DENSE_OFFSETS = 65536;
  // A slot holds a label's id XOR 0xFFFF, so that no label (the invalid id
  // 0xFFFF) is zero and a code's slots start as zeroed memory: filling them
  // with the invalid id was a store per code byte, twice per rewritten code.
  // Made without a value: new slots are zeroed at once (growSlots), where a
  // value-initialising resize stored each.
  struct WideSlot {
    WideSlot() {}
    explicit WideSlot(u4 b) : bits(b) {}
    u4 bits;
  };
  // The dense slots of the code being visited take two bytes: ids 0 to
  // 0xFFFE. A slot labelled with a new id takes the next one, so every id a
  // dense slot can get is below nextLabel plus the empty slots; idBound
  // holds at least that sum (ids made without a dense slot and new slots
  // add to it). Once it would pass 0xFFFF, or a label that does not fit is
  // placed, the code's labels all go to the map (dropDense).
  struct Slot {
    Slot() {}
    // Only for ids that fit (see above).
    Slot(WideSlot w) : bits(static_cast<u2>(w.bits)) {}
    u2 bits;
  };
  static WideSlot slotOf(LabelId l) { return WideSlot(static_cast<u4>(l.id) ^ 0xFFFFu); }
  static LabelId labelOf(Slot s) { return LabelId(static_cast<int32_t>(s.bits ^ 0xFFFFu)); }
  static LabelId labelOf(WideSlot s) { return LabelId(static_cast<int32_t>(s.bits ^ 0xFFFFu)); }
  static bool fitsSlot(LabelId l) { return static_cast<u4>(l.id) <= 0xFFFFu; }
  using Slots = std::vector<Slot, ArenaAllocator<Slot>>;
  static void growSlots(Slots& slots, size_t n);
  // The dense slot of an offset, grown to it; nullptr when the offset's
  // label is kept in labelsBeyond.
  Slot* labelSlot(u4 offset);
  WideSlot& beyondSlot(u4 offset) { return labelsBeyond.emplace(offset, WideSlot(0)).first->second; }
  // A label id made without a dense slot.
  void countIdWithoutSlot();
  void dropDense();
  // In the class's memory when there is a class: two per rewritten code.
  Slots labelsByOffset;
  std::map<u4, WideSlot> labelsBeyond;
  // Offsets from here on are kept in labelsBeyond.
  u4 denseLimit = DENSE_OFFSETS;
  size_t idBound = 1;
  // The labels by offset of the code as read, kept when a rewritten draft
  // replaces it: a table left unread until then still names those offsets.
  LabelId originalLabelAt(u4 offset) const;
  // Its dense part is the read code's own slots, taken over whole (ids
  // that fit two bytes); ids that do not fit are in originalBeyond.
  Slots originalLabels;
  std::map<u4, WideSlot> originalBeyond;
  bool keptOriginal = false;
  int32_t nextLabel = 1;
  LabelsRefCalculator refCalculator;
  bool initialised = false;
  bool failed = false;
  bool drafted = false;
  // Rewritten into the same bytes with every label in place (keepRead).
  bool keptAsRead = false;
  // By offset of the code as read: the draft position of the instruction
  // starting there, -1 elsewhere (see keepReadPositions).
  std::vector<int32_t> readPositions;
  bool readPositionsWanted = false;
  bool readPositionsKept = false;

  // The state of one visit: where the label and frame cursors stand, and
  // the frame the stack-map frames are applied to.
  size_t frameCursor = 0;
  // The offset of the frame at the cursor (none past the last): no label
  // before it has a frame.
  int32_t nextFrameAt = INT32_MAX;
  size_t visitFrameCount = 0;
  StackMapFrame* const* visitFrames = nullptr;
  size_t visitMaxLocals = 0;
  size_t visitMaxStack = 0;
  Frame running{nullptr};
  // The copy of the running frame handed to the visitor at a label. The
  // writer swaps its content for lists it no longer needs, so the lists'
  // storage goes round between them instead of a copy allocated per label.
  Frame labelFrame{nullptr};
  // Handed to the visitor at a label without a stack-map frame.
  Frame noFrame{false};
  // The entry frame and what it was made from.
  struct EntryKey {
    const char* name = nullptr;
    size_t nameSize = 0;
    const char* descriptor = nullptr;
    size_t descriptorSize = 0;
    u2 modifiers = 0;
    const char* className = nullptr;
    size_t classNameSize = 0;
    u2 classIndex = 0;
    bool operator==(const EntryKey& o) const {
      return name == o.name && nameSize == o.nameSize && descriptor == o.descriptor &&
             descriptorSize == o.descriptorSize && modifiers == o.modifiers && className == o.className &&
             classNameSize == o.classNameSize && classIndex == o.classIndex;
    }
  };
  EntryKey entryKey() const;
  mutable Frame entryCache{nullptr};
  mutable EntryKey entryMadeFrom;
  mutable bool entryMade = false;
  mutable ConstantHint lastConstant;

  // What update resolved: whether every field fits, the places that grow
  // when written, and the final length.
  bool resolvedOk = false;
  std::vector<size_t> resizedPlaces;
  u4 finalLength = 0;
  bool updated = false;
  bool updateResult = false;
};

ClassBytesStream& operator>>(ClassBytesStream& s, CodeBuffer& b);
ClassBytesStream& operator<<(ClassBytesStream& s, const CodeBuffer& b);

}  // namespace RUD
