#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "classfile/Arena.h"
#include "classfile/ConstPoolElement.h"
#include "classfile/Context.h"
#include "classfile/InternedName.h"
#include "classfile/PoolKeyIndex.h"

namespace RUD {

// One class's constant pool: slot 0 empty, a gap after every Long and Double.
// Adds return the index of an equal constant when the pool already holds one
// (the first of equal slots). A rewrite adds a handful of constants to most
// classes: those adds scan the slots of the looked-for kind, comparing them
// where they lie. Only once the scans have visited a few times the pool's
// slots is the key index built, a kind at a time, on the next add of that
// kind: a rewrite that adds method references indexes only Utf8, Class,
// NameAndType and Methodref slots, and texts are hashed where they lie, no
// entry made. Both ways find the same slot.
class ConstPool : public Contextable {
 public:
  // The largest slot count: the highest index handed out is 65533.
  static const int MAX_VALID_INDEX = 65534;
  // Every entry tag is below this.
  static constexpr size_t KINDS = 21;

  explicit ConstPool(Context* c);
  ~ConstPool() override;
  ConstPool(const ConstPool&) = delete;
  ConstPool& operator=(const ConstPool&) = delete;

  // The slot at index, its entry loaded; ConstPoolElementRef::Invalid past the end.
  // Inline: the decoder asks per instruction that names a constant, and an
  // entry loaded before (which gave it its index) answers at once.
  const ConstPoolElementRef& operator[](unsigned short index) const {
    if (index < slots.size()) {
      const ConstPoolElementRef& slot = slots[index];
      if (slot.entry != nullptr && slot.entry->loadedOnce) {
        return slot;
      }
    }
    return loadedSlot(index);
  }

  // The typed view: the entry when the slot holds that kind, else the kind's placeholder.
  template <typename T>
  T& get(unsigned short index) const {
    const ConstPoolElementRef& r = (*this)[index];
    if (r.entry != nullptr && r.tag == T::TAG) {
      return static_cast<T&>(*r.entry);
    }
    return T::Invalid;
  }

  static int constantIndex(const ConstPoolElement& e) { return e.index; }

  // The Utf8 entry at index without loading it (its text stays a view of
  // the class bytes), or nullptr.
  const ConstantUtf8* utf8At(unsigned short index) const {
    if (!holdsUtf8(index)) {
      return nullptr;
    }
    return static_cast<const ConstantUtf8*>(entryOf(index));
  }
  bool holdsUtf8(int index) const {
    return index >= 0 && static_cast<size_t>(index) < slots.size() && slots[index].tag == ConstantUtf8::TAG;
  }
  // Its text, valid as long as the pool; empty for any other index. A read
  // text not made an entry yet is read where it lies in the class bytes.
  std::string_view utf8View(int index) const {
    if (!holdsUtf8(index)) {
      return std::string_view();
    }
    const ConstPoolElementRef& slot = slots[index];
    if (slot.entry == nullptr) {
      if (sourceBase == nullptr) {
        return std::string_view();
      }
      const unsigned char* p = sourceBase + slot.at;
      return std::string_view(reinterpret_cast<const char*>(p + 3), static_cast<size_t>(p[1] << 8 | p[2]));
    }
    return static_cast<const ConstantUtf8*>(slot.entry)->view();
  }

  // What the entry at index names, read where it lies when the entry is not
  // made yet (the decoder asks per instruction; making an entry for each
  // constant an entry names cost more than the look-up). The text of a
  // Class, String or MethodType of that tag, or the name and descriptor of
  // a NameAndType: false when the slot holds another kind or nothing. A
  // name that is not a Utf8 entry reads as empty, as the loaded entry's.
  // Inline for the common case, a constant read but not made into an entry.
  bool textOf(unsigned short index, u1 tag, std::string_view& text) const {
    if (index < slots.size()) {
      const ConstPoolElementRef& slot = slots[index];
      if (slot.tag == tag && slot.entry == nullptr && sourceBase != nullptr) {
        const unsigned char* p = sourceBase + slot.at;
        text = utf8View(p[1] << 8 | p[2]);
        return true;
      }
    }
    return madeTextOf(index, tag, text);
  }
  bool nameAndTypeOf(unsigned short index, std::string_view& name, std::string_view& descriptor) const {
    if (index < slots.size()) {
      const ConstPoolElementRef& slot = slots[index];
      if (slot.tag == ConstantNameAndType::TAG && slot.entry == nullptr && sourceBase != nullptr) {
        const unsigned char* p = sourceBase + slot.at;
        const int nameIndex = p[1] << 8 | p[2];
        const int descriptorIndex = p[3] << 8 | p[4];
        // A loaded NameAndType names both or neither.
        if (holdsUtf8(nameIndex) && holdsUtf8(descriptorIndex)) {
          name = utf8View(nameIndex);
          descriptor = utf8View(descriptorIndex);
        } else {
          name = std::string_view();
          descriptor = std::string_view();
        }
        return true;
      }
    }
    return madeNameAndTypeOf(index, name, descriptor);
  }

  // The class, name and descriptor of the Fieldref, Methodref or
  // InterfaceMethodref of that tag at index, read where they lie when the
  // entry is not made yet (a rewrite checks the calls of methods it then
  // passes on untouched): false when the slot holds another kind or
  // nothing. When the class or the NameAndType does not resolve, all three
  // read as empty, as the loaded entry's.
  bool memberRefOf(unsigned short index, u1 tag, std::string_view& className, std::string_view& name,
                   std::string_view& descriptor) const;

  size_t slotCount() const { return slots.size(); }

  // Takes ownership of the entry whatever the outcome; -1 when the pool is full.
  int add(ConstPoolElement* entry);

  int addUtf8(std::string_view text);
  int addInteger(int value);
  int addFloat(float value);
  int addLong(long long value);
  int addDouble(double value);
  int addClass(std::string_view name);
  int addString(std::string_view value);
  int addMethodType(std::string_view descriptor);
  int addModule(std::string_view name);
  int addPackage(std::string_view name);
  int addNameAndType(std::string_view name, std::string_view descriptor);
  int addFieldRef(std::string_view className, std::string_view name, std::string_view descriptor);
  int addMethodRef(std::string_view className, std::string_view name, std::string_view descriptor);
  int addInterfaceMethodRef(std::string_view className, std::string_view name, std::string_view descriptor);
  int addMethodHandle(u1 referenceKind, u2 referenceIndex);
  int addDynamic(u2 bootstrapMethodIndex, std::string_view name, std::string_view descriptor);
  int addInvokeDynamic(u2 bootstrapMethodIndex, std::string_view name, std::string_view descriptor);

  // Indexes every kind at once (add indexes the kinds it looks up).
  void hashAll();
  // Lets adds scan this many slots in all before the key index is built
  // (by default a few times the pool's size, set on the first add); 0
  // indexes on the next add. Scans and the index find the same slots.
  void limitScans(size_t slots) {
    scansLeft = slots;
    scansLimited = true;
  }

  // Memory for a read entry, released with the pool (see ConstPoolElement::pooled).
  // A class's pool shares the class's memory, sized for both when the class
  // is read; a pool of its own sizes its first chunk for the entries.
  // Inline: every entry made asks.
  void* allocateEntry(size_t size, size_t align) {
    if (context != nullptr && context->klass != nullptr) {
      return context->arena.allocate(size, align);
    }
    return allocateOwnEntry(size, align);
  }
  // Destroys an entry whichever way it was made.
  static void destroy(ConstPoolElement* entry);

  // While the class this pool belongs to is read from s: the n bytes at
  // position of s where the pool keeps them, which live as long as the
  // pool; else nullptr. Raw attributes refer to their data there instead of
  // copying it.
  // Inline: every raw attribute read asks.
  const unsigned char* sourceAt(const ClassBytesStream& s, size_t position, size_t n) const {
    if (&s != viewed || s.data() != viewedBytes || position < viewedStart ||
        position - viewedStart + n > sourceSize) {
      return nullptr;
    }
    return sourceBase + (position - viewedStart);
  }
  // Whether the n bytes at p lie in the class bytes the pool keeps.
  bool keeps(const unsigned char* p, size_t n) const {
    return sourceBase != nullptr && p >= sourceBase && n <= sourceSize &&
           static_cast<size_t>(p - sourceBase) <= sourceSize - n;
  }
  // The class is read from the whole of s, which hands its bytes over at
  // endOfRead: the pool keeps them instead of a copy.
  void willTakeBytesOf(const ClassBytesStream* s) { taking = s; }
  // The class has been read from s: sourceAt answers nullptr from now on.
  void endOfRead(ClassBytesStream& s);

  friend ClassBytesStream& operator>>(ClassBytesStream& s, ConstPool& pool);
  friend ClassBytesStream& operator<<(ClassBytesStream& s, const ConstPool& pool);

 private:
  // The two slots a constant of a kind naming others names, at its offsets
  // 1 and 3 (0 where it names nothing).
  struct NamedSlots {
    u2 first = 0;
    u2 second = 0;
  };

  void deleteEntries();
  void* allocateOwnEntry(size_t size, size_t align);
  // Puts the read slots of the entry kind `tag` into the key index, in slot
  // order (the first of equal constants stays the one found), the first
  // time that kind is looked up; texts are hashed where they lie.
  void indexKind(u1 tag);
  // Once, on the first add: the read slots resolve up to readResolved;
  // the first that does not is recorded as an error, and it and every read
  // slot after it stay out of the key index.
  void checkReadSlots();
  bool readSlotResolves(size_t index) const;
  // From now on adds look constants up in the key index.
  void startIndexing();
  // Puts slot, of kind tag, into the key index unless an equal constant is
  // there: the slot of that constant, or -1 when slot went in.
  int indexSlot(u1 tag, u2 slot);
  // The first slot holding a constant equal to key's (a read slot the key
  // index would hold, or an added one), found by comparing the slots of its
  // kind; -1 when there is none. The slots visited are taken from
  // scansLeft.
  int scanFor(const ConstPoolElementRef& key);
  // scanFor's walk: the slots adds answered, then the read slots
  // kindSlots[from] to kindSlots[to - 1], until same(slot) holds.
  template <typename Same>
  int scanKind(u1 tag, uint32_t from, uint32_t to, const Same& same);
  // Where the text at index (a read Utf8 slot) goes among the texts sorted
  // by length.
  size_t textLengthBucket(size_t index) const;
  // What the key index tells from the first-equal slots, told from the
  // constants: whether slots a and b, named by two constants of one kind,
  // hold equal constants of kind tag (0: the same number).
  bool sameNamed(u2 a, u2 b, u1 tag) const;
  // Whether the named slots of slot are the same as parts, a constant's
  // of the same kind.
  bool sameParts(const ConstPoolElementRef& slot, const NamedSlots& parts) const;
  // Whether the slot holds a constant equal to key (a text compared where
  // it lies when its entry is not made).
  bool holdsKey(u2 slot, const ConstPoolElement& key) const;
  // The key of a slot of a kind that names other slots (a text reference,
  // NameAndType, member reference, Dynamic): its tag and the first slots
  // equal to those it names. Equal keys are equal constants, so the index
  // compares keys, not texts, and no entry is made to key a read slot.
  uint64_t namedKeyOf(const ConstPoolElementRef& slot) const;
  // The slots a slot of such a kind names (a Dynamic's bootstrap method as
  // its first), from its entry or where it lies.
  NamedSlots namedSlotsOf(const ConstPoolElementRef& slot) const;
  // The first indexed slot holding a constant equal to the one of kind tag
  // at index; index itself for an added slot or one not indexed.
  u2 firstEqual(u2 index, u1 tag) const;
  // The slot's entry, made from the source bytes on first ask; nullptr for
  // a gap or an index past the end.
  ConstPoolElement* entryOf(size_t index) const;
  // textOf for a slot whose entry is made, or that holds another kind.
  bool madeTextOf(unsigned short index, u1 tag, std::string_view& text) const;
  // nameAndTypeOf for a slot whose entry is made, or that holds another kind.
  bool madeNameAndTypeOf(unsigned short index, std::string_view& name, std::string_view& descriptor) const;
  // operator[] for a slot whose entry is not made or not loaded yet.
  const ConstPoolElementRef& loadedSlot(unsigned short index) const;

  std::vector<ConstPoolElementRef> slots;
  // The bytes of the class from the pool on (sourceBase, sourceSize), where
  // read Utf8 entries keep their text and raw attributes their data: a copy,
  // or the stream's own bytes, which `source` takes over at the end of the
  // read (a vector's move keeps its storage).
  std::vector<unsigned char> source;
  const unsigned char* sourceBase = nullptr;
  size_t sourceSize = 0;
  // The read entries, slots 1 to readSlots - 1, are the readLength bytes
  // at sourceBase: written back as one copy while nothing changed them
  // (entries are never changed in place; adds append).
  size_t readSlots = 1;
  size_t readLength = 0;
  const ClassBytesStream* taking = nullptr;
  const ClassBytesStream* viewed = nullptr;
  const unsigned char* viewedBytes = nullptr;
  size_t viewedStart = 0;
  PoolKeyIndex<> keyIndex;
  // A bit per entry tag: the kinds whose read slots are in keyIndex.
  uint32_t indexedKinds = 0;
  // Whether adds look up keyIndex; until then they scan, while the slots
  // they may still visit last.
  bool indexing = false;
  size_t scansLeft = 0;
  bool scansLimited = false;
  bool readChecked = false;
  size_t readResolved = 0;
  // The first slot an add made: the slots from here on were added.
  size_t firstAdded = 1;
  // While adds scan: the slots they answered (added or found), in order.
  std::vector<u2> answered;
  // The read slots below readResolved, sorted by kind: those of tag t are
  // kindSlots[kindStart[t]] to kindSlots[kindStart[t + 1] - 1]. After them
  // once indexing, at readResolved + slot, the first slot of the key index
  // holding a constant equal to that read slot's, for the Utf8 and named
  // kinds indexed (0 until then).
  std::vector<u2> kindSlots;
  std::array<uint32_t, KINDS + 1> kindStart{};
  // The read texts, kindSlots[kindStart[Utf8]] on, are sorted by length:
  // those of length l from kindSlots[textStart[l]], the longest together.
  static constexpr size_t TEXT_LENGTHS = 64;
  std::array<uint32_t, TEXT_LENGTHS + 1> textStart{};
  // The read entries' memory; the first chunk holds about a typical pool.
  Arena entries;
};

// The name of the Class constant at index, as an add answered it: a view of
// the pool's text; `text` interned in c's class when the pool refused it
// (index -1), so a name always reads as given.
InternedName classNameAdded(Context* c, int index, std::string_view text);

}  // namespace RUD
