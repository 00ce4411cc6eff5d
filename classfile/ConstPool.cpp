#include "classfile/ConstPool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace RUD {

ConstPool::ConstPool(Context* c) : Contextable(c), slots(1) {}

ConstPool::~ConstPool() {
  deleteEntries();
}

void ConstPool::destroy(ConstPoolElement* entry) {
  if (entry == nullptr) {
    return;
  }
  if (entry->pooled) {
    entry->~ConstPoolElement();
  } else {
    delete entry;
  }
}

void ConstPool::deleteEntries() {
  // Most read slots never had their entry made: only a made one is touched,
  // and four slots without one are passed over at once.
  ConstPoolElementRef* const first = slots.data();
  const size_t n = slots.size();
  auto release = [](ConstPoolElementRef& slot) {
    if (slot.entry != nullptr) {
      destroy(slot.entry);
      slot.entry = nullptr;
    }
  };
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ConstPoolElementRef* q = first + i;
    if ((reinterpret_cast<uintptr_t>(q[0].entry) | reinterpret_cast<uintptr_t>(q[1].entry) |
         reinterpret_cast<uintptr_t>(q[2].entry) | reinterpret_cast<uintptr_t>(q[3].entry)) == 0) {
      continue;
    }
    release(q[0]);
    release(q[1]);
    release(q[2]);
    release(q[3]);
  }
  for (; i < n; ++i) {
    release(first[i]);
  }
}

void* ConstPool::allocateOwnEntry(size_t size, size_t align) {
  entries.sizeFirstChunk(80 * (slots.size() + 1));
  return entries.allocate(size, align);
}

void ConstPool::endOfRead(ClassBytesStream& s) {
  if (taking == &s && viewed == &s && s.data() == viewedBytes && !s.readsOver()) {
    source = s.release();
  }
  taking = nullptr;
  viewed = nullptr;
}

ConstPoolElement* ConstPool::entryOf(size_t index) const {
  if (index >= slots.size()) {
    return nullptr;
  }
  const ConstPoolElementRef& slot = slots[index];
  if (slot.entry == nullptr && slot.tag != 0 && sourceBase != nullptr) {
    // Reading a pool only finds where each entry lies; the object behind a
    // slot is made here, in the class's memory, like a read one.
    ConstPool& self = const_cast<ConstPool&>(*this);
    self.slots[index].entry = makePooledEntry(self, sourceBase, slot.at);
  }
  return slot.entry;
}

const ConstPoolElementRef& ConstPool::loadedSlot(unsigned short index) const {
  if (index >= slots.size()) {
    return ConstPoolElementRef::Invalid;
  }
  // entryOf's work, the slot in hand: most calls make the entry.
  ConstPoolElementRef& slot = const_cast<ConstPoolElementRef&>(slots[index]);
  if (slot.entry == nullptr) {
    if (slot.tag == 0 || sourceBase == nullptr) {
      return slot;
    }
    slot.entry = makePooledEntry(const_cast<ConstPool&>(*this), sourceBase, slot.at);
    if (slot.entry == nullptr) {
      return slot;
    }
  }
  slot.load(*this, index);
  return slot;
}

bool ConstPool::madeTextOf(unsigned short index, u1 tag, std::string_view& text) const {
  if (index >= slots.size() || slots[index].tag != tag) {
    return false;
  }
  const ConstPoolElementRef& slot = slots[index];
  if (slot.entry != nullptr) {
    slot.load(*this, index);
    text = static_cast<const ConstantTextRef*>(slot.entry)->text;
    return true;
  }
  if (sourceBase == nullptr) {
    return false;
  }
  const unsigned char* p = sourceBase + slot.at;
  text = utf8View(p[1] << 8 | p[2]);
  return true;
}

bool ConstPool::madeNameAndTypeOf(unsigned short index, std::string_view& name,
                                  std::string_view& descriptor) const {
  if (index >= slots.size() || slots[index].tag != ConstantNameAndType::TAG) {
    return false;
  }
  const ConstPoolElementRef& slot = slots[index];
  if (slot.entry == nullptr) {
    // Not made, and no bytes to read it from.
    return false;
  }
  slot.load(*this, index);
  const auto& nat = static_cast<const ConstantNameAndType&>(*slot.entry);
  name = nat.name;
  descriptor = nat.descriptor;
  return true;
}

bool ConstPool::memberRefOf(unsigned short index, u1 tag, std::string_view& className, std::string_view& name,
                            std::string_view& descriptor) const {
  if (index >= slots.size() || slots[index].tag != tag) {
    return false;
  }
  const ConstPoolElementRef& slot = slots[index];
  if (slot.entry != nullptr) {
    slot.load(*this, index);
    const auto& ref = static_cast<const ConstantMemberRef&>(*slot.entry);
    className = ref.className;
    name = ref.name;
    descriptor = ref.descriptor;
    return true;
  }
  if (sourceBase == nullptr) {
    return false;
  }
  const unsigned char* p = sourceBase + slot.at;
  std::string_view c;
  std::string_view n;
  std::string_view d;
  if (textOf(static_cast<u2>(p[1] << 8 | p[2]), ConstantClass::TAG, c) &&
      nameAndTypeOf(static_cast<u2>(p[3] << 8 | p[4]), n, d)) {
    className = c;
    name = n;
    descriptor = d;
  } else {
    className = std::string_view();
    name = std::string_view();
    descriptor = std::string_view();
  }
  return true;
}

void ConstPool::hashAll() {
  for (u1 tag = 1; tag < KINDS; ++tag) {
    indexKind(tag);
  }
}

bool ConstPool::readSlotResolves(size_t index) const {
  const ConstPoolElementRef& slot = slots[index];
  if (slot.entry != nullptr) {
    return slot.load(*this, static_cast<int>(index));
  }
  if (slot.tag == 0 || sourceBase == nullptr) {
    return true;
  }
  // What loading the entry would check, read where it lies: the kinds of
  // the slots it names.
  const unsigned char* p = sourceBase + slot.at;
  auto kindAt = [this, p](int at) -> u1 {
    const size_t named = static_cast<size_t>(p[at] << 8 | p[at + 1]);
    return named < slots.size() ? slots[named].tag : 0;
  };
  switch (slot.tag) {
    case ConstantClass::TAG:
    case ConstantString::TAG:
    case ConstantMethodType::TAG:
    case ConstantModule::TAG:
    case ConstantPackage::TAG:
      return kindAt(1) == ConstantUtf8::TAG;
    case ConstantNameAndType::TAG:
      return kindAt(1) == ConstantUtf8::TAG && kindAt(3) == ConstantUtf8::TAG;
    case ConstantFieldRef::TAG:
    case ConstantMethodRef::TAG:
    case ConstantInterfaceMethodRef::TAG:
      return kindAt(1) == ConstantClass::TAG && kindAt(3) == ConstantNameAndType::TAG;
    case ConstantDynamic::TAG:
    case ConstantInvokeDynamic::TAG:
      return kindAt(3) == ConstantNameAndType::TAG;
    default:
      return true;
  }
}

namespace {
// Adds scan until they have visited this many times the read slots, and
// this many more: a rewrite adds a few references to most classes, which
// scans answer for less than hashing the pool's kinds costs; a class that
// gets many is indexed after a few of them.
constexpr size_t SCAN_ROUNDS = 4;
constexpr size_t SCAN_FLOOR = 64;

// Every read slot holds a known kind; anything else counts with the gaps.
size_t kindOf(u1 tag) {
  return tag < ConstPool::KINDS ? tag : 0;
}

// The kinds a read entry of each kind names at its offsets 1 and 3 (0:
// nothing named there), as loading the entry checks them.
struct NamedKinds {
  u1 at1 = 0;
  u1 at3 = 0;
};
constexpr std::array<NamedKinds, ConstPool::KINDS> namedKindsByTag() {
  std::array<NamedKinds, ConstPool::KINDS> kinds{};
  for (u1 tag : {ConstantClass::TAG, ConstantString::TAG, ConstantMethodType::TAG, ConstantModule::TAG,
                 ConstantPackage::TAG}) {
    kinds[tag].at1 = ConstantUtf8::TAG;
  }
  kinds[ConstantNameAndType::TAG] = NamedKinds{ConstantUtf8::TAG, ConstantUtf8::TAG};
  for (u1 tag : {ConstantFieldRef::TAG, ConstantMethodRef::TAG, ConstantInterfaceMethodRef::TAG}) {
    kinds[tag] = NamedKinds{ConstantClass::TAG, ConstantNameAndType::TAG};
  }
  kinds[ConstantDynamic::TAG].at3 = ConstantNameAndType::TAG;
  kinds[ConstantInvokeDynamic::TAG].at3 = ConstantNameAndType::TAG;
  return kinds;
}
constexpr std::array<NamedKinds, ConstPool::KINDS> kNamedKinds = namedKindsByTag();
}  // namespace

inline size_t ConstPool::textLengthBucket(size_t index) const {
  const ConstPoolElementRef& slot = slots[index];
  size_t length = 0;
  if (slot.entry == nullptr && sourceBase != nullptr) {
    const unsigned char* p = sourceBase + slot.at;
    length = static_cast<size_t>(p[1] << 8 | p[2]);
  } else {
    length = utf8View(static_cast<int>(index)).size();
  }
  return std::min(length, TEXT_LENGTHS - 1);
}

void ConstPool::checkReadSlots() {
  if (readChecked) {
    return;
  }
  readChecked = true;
  readResolved = slots.size();
  firstAdded = slots.size();
  if (!scansLimited) {
    scansLeft = SCAN_ROUNDS * readResolved + SCAN_FLOOR;
  }
  kindStart.fill(0);
  textStart.fill(0);
  // One walk over the slots: a slot whose entry is not made is checked
  // where it lies, by a table of what each kind names (a whole pool is
  // checked on a class's first add; most of its slots are never made).
  const ConstPoolElementRef* const all = slots.data();
  const size_t n = slots.size();
  auto kindAt = [all, n](const unsigned char* p) -> u1 {
    const size_t named = static_cast<size_t>(p[0] << 8 | p[1]);
    return named < n ? all[named].tag : 0;
  };
  for (size_t i = 1; i < n; ++i) {
    const ConstPoolElementRef& slot = all[i];
    const u1 tag = slot.tag;
    // A text always resolves, and so does a gap.
    if (tag != ConstantUtf8::TAG && tag != 0) {
      bool resolves = true;
      if (slot.entry != nullptr || sourceBase == nullptr) {
        resolves = readSlotResolves(i);
      } else if (tag < KINDS) {
        const NamedKinds want = kNamedKinds[tag];
        const unsigned char* p = sourceBase + slot.at;
        resolves =
            (want.at1 == 0 || kindAt(p + 1) == want.at1) && (want.at3 == 0 || kindAt(p + 3) == want.at3);
      }
      if (!resolves) {
        markError(false, "Failed to load const pool element no." + std::to_string(i));
        readResolved = i;
        break;
      }
    } else if (tag == ConstantUtf8::TAG) {
      ++textStart[textLengthBucket(i) + 1];
    }
    ++kindStart[kindOf(tag) + 1];
  }
  // The read slots sorted by kind, each kind's in slot order.
  for (size_t k = 1; k < kindStart.size(); ++k) {
    kindStart[k] += kindStart[k - 1];
  }
  std::array<uint32_t, KINDS + 1> next = kindStart;
  // The texts sorted again by their length, each length's in slot order:
  // a text's scan visits only those of its length (equal texts stay in slot
  // order, so the key index still takes the first of them).
  textStart[0] = kindStart[ConstantUtf8::TAG];
  for (size_t k = 1; k < textStart.size(); ++k) {
    textStart[k] += textStart[k - 1];
  }
  std::array<uint32_t, TEXT_LENGTHS + 1> nextText = textStart;
  kindSlots.clear();
  kindSlots.resize(readResolved);
  u2* const sorted = kindSlots.data();
  for (size_t i = 1; i < readResolved; ++i) {
    const u1 tag = all[i].tag;
    if (tag == ConstantUtf8::TAG) {
      sorted[nextText[textLengthBucket(i)]++] = static_cast<u2>(i);
    } else {
      sorted[next[kindOf(tag)]++] = static_cast<u2>(i);
    }
  }
}

void ConstPool::startIndexing() {
  if (indexing) {
    return;
  }
  checkReadSlots();
  indexing = true;
  // Then the first-equal slots, filled per kind as it is indexed.
  kindSlots.resize(2 * readResolved);
  keyIndex.reserve(readResolved + (slots.size() - firstAdded));
}

bool ConstPool::holdsKey(u2 slot, const ConstPoolElement& key) const {
  const ConstPoolElementRef& r = slots[slot];
  if (r.tag != key.tag) {
    return false;
  }
  if (key.tag == ConstantUtf8::TAG) {
    return utf8View(slot) == static_cast<const ConstantUtf8&>(key).view();
  }
  return r.entry != nullptr && r.entry->sameKey(key);
}

namespace {
// The kinds keyed by the slots they name: a text reference by its Utf8
// slot, a NameAndType by two, a member reference by its Class and
// NameAndType, a Dynamic by its bootstrap method and NameAndType.
enum class Named : u1 { NONE, TEXT, NAME_AND_TYPE, MEMBER, DYNAMIC };

Named namedOf(u1 tag) {
  switch (tag) {
    case ConstantClass::TAG:
    case ConstantString::TAG:
    case ConstantMethodType::TAG:
    case ConstantModule::TAG:
    case ConstantPackage::TAG:
      return Named::TEXT;
    case ConstantNameAndType::TAG:
      return Named::NAME_AND_TYPE;
    case ConstantFieldRef::TAG:
    case ConstantMethodRef::TAG:
    case ConstantInterfaceMethodRef::TAG:
      return Named::MEMBER;
    case ConstantDynamic::TAG:
    case ConstantInvokeDynamic::TAG:
      return Named::DYNAMIC;
    default:
      return Named::NONE;
  }
}

uint64_t namedKey(u1 tag, uint64_t high, uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(tag) << 56 | high << 32 | a << 16 | b;
}

uint32_t namedHash(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  return static_cast<uint32_t>(key);
}
}  // namespace

u2 ConstPool::firstEqual(u2 index, u1 tag) const {
  // Added slots are each the only one of their constant; a read slot left
  // out of the index (after one that does not resolve) stays itself, so
  // that a key never changes once indexed.
  if (index < readResolved && slots[index].tag == tag && kindSlots[readResolved + index] != 0) {
    return kindSlots[readResolved + index];
  }
  return index;
}

ConstPool::NamedSlots ConstPool::namedSlotsOf(const ConstPoolElementRef& slot) const {
  const ConstPoolElement* e = slot.entry;
  const Named named = namedOf(slot.tag);
  if (e == nullptr) {
    // A read slot whose entry is not made: its raw indices where it lies
    // (a text reference is three bytes long).
    const unsigned char* p = sourceBase + slot.at;
    return NamedSlots{static_cast<u2>(p[1] << 8 | p[2]),
                      named == Named::TEXT ? u2{0} : static_cast<u2>(p[3] << 8 | p[4])};
  }
  switch (named) {
    case Named::TEXT:
      return NamedSlots{static_cast<const ConstantTextRef*>(e)->textIndex, 0};
    case Named::NAME_AND_TYPE: {
      const auto* nat = static_cast<const ConstantNameAndType*>(e);
      return NamedSlots{nat->nameIndex, nat->descriptorIndex};
    }
    case Named::MEMBER: {
      const auto* ref = static_cast<const ConstantMemberRef*>(e);
      return NamedSlots{ref->classIndex, ref->nameAndTypeIndex};
    }
    case Named::DYNAMIC: {
      const auto* ref = static_cast<const ConstantDynamicRef*>(e);
      return NamedSlots{ref->bootstrapMethodIndex, ref->nameAndTypeIndex};
    }
    case Named::NONE:
      break;
  }
  return NamedSlots{};
}

uint64_t ConstPool::namedKeyOf(const ConstPoolElementRef& slot) const {
  const NamedSlots named = namedSlotsOf(slot);
  switch (namedOf(slot.tag)) {
    case Named::TEXT:
      return namedKey(slot.tag, 0, 0, firstEqual(named.first, ConstantUtf8::TAG));
    case Named::NAME_AND_TYPE:
      return namedKey(slot.tag, 0, firstEqual(named.first, ConstantUtf8::TAG),
                      firstEqual(named.second, ConstantUtf8::TAG));
    case Named::MEMBER:
      return namedKey(slot.tag, 0, firstEqual(named.first, ConstantClass::TAG),
                      firstEqual(named.second, ConstantNameAndType::TAG));
    case Named::DYNAMIC:
      return namedKey(slot.tag, named.first, 0, firstEqual(named.second, ConstantNameAndType::TAG));
    case Named::NONE:
      break;
  }
  return 0;
}

bool ConstPool::sameNamed(u2 a, u2 b, u1 tag) const {
  if (a == b) {
    return true;
  }
  // The key index gives a read slot past readResolved, and an added one,
  // no other slot equal to it.
  if (tag == 0 || a >= readResolved || b >= readResolved) {
    return false;
  }
  const ConstPoolElementRef& x = slots[a];
  const ConstPoolElementRef& y = slots[b];
  if (x.tag != tag || y.tag != tag) {
    return false;
  }
  if (tag == ConstantUtf8::TAG) {
    // Texts of other lengths, most of them, are told apart where they lie.
    if (x.entry == nullptr && y.entry == nullptr && sourceBase != nullptr) {
      const unsigned char* p = sourceBase + x.at;
      const unsigned char* q = sourceBase + y.at;
      const size_t length = static_cast<size_t>(p[1] << 8 | p[2]);
      return length == static_cast<size_t>(q[1] << 8 | q[2]) && std::memcmp(p + 3, q + 3, length) == 0;
    }
    return utf8View(a) == utf8View(b);
  }
  return sameParts(x, namedSlotsOf(y));
}

bool ConstPool::sameParts(const ConstPoolElementRef& slot, const NamedSlots& parts) const {
  const NamedSlots own = namedSlotsOf(slot);
  const NamedKinds want = kNamedKinds[slot.tag];
  return sameNamed(own.first, parts.first, want.at1) && sameNamed(own.second, parts.second, want.at3);
}

template <typename Same>
int ConstPool::scanKind(u1 tag, uint32_t from, uint32_t to, const Same& same) {
  // A slot an add answered before is the first of its constant: an add
  // appends only a constant no slot holds, and finds the first equal slot
  // otherwise. Most adds ask for the same few constants again.
  size_t visited = 0;
  int found = -1;
  for (const u2 at : answered) {
    ++visited;
    if (slots[at].tag == tag && same(at)) {
      found = at;
      break;
    }
  }
  if (found == -1) {
    const u2* const read = kindSlots.data();
    for (uint32_t k = from; k < to; ++k) {
      ++visited;
      if (same(read[k])) {
        found = read[k];
        answered.push_back(read[k]);
        break;
      }
    }
  }
  scansLeft -= std::min(visited, scansLeft);
  return found;
}

int ConstPool::scanFor(const ConstPoolElementRef& key) {
  const u1 tag = key.tag;
  if (tag == ConstantUtf8::TAG) {
    const std::string_view text = static_cast<const ConstantUtf8*>(key.entry)->view();
    const size_t bucket = std::min(text.size(), TEXT_LENGTHS - 1);
    return scanKind(tag, textStart[bucket], textStart[bucket + 1], [this, text](u2 at) {
      const ConstPoolElementRef& slot = slots[at];
      if (slot.entry == nullptr && sourceBase != nullptr) {
        // Most texts are told apart by their length, read where they lie.
        const unsigned char* p = sourceBase + slot.at;
        const size_t length = static_cast<size_t>(p[1] << 8 | p[2]);
        return length == text.size() &&
               std::string_view(reinterpret_cast<const char*>(p + 3), length) == text;
      }
      return utf8View(at) == text;
    });
  }
  if (namedOf(tag) != Named::NONE) {
    const NamedSlots parts = namedSlotsOf(key);
    // A read slot names read slots: none is equal to a constant naming an
    // added one (a new class, a new name).
    const NamedKinds want = kNamedKinds[tag];
    const bool namesAdded =
        (want.at1 != 0 && parts.first >= firstAdded) || (want.at3 != 0 && parts.second >= firstAdded);
    return scanKind(tag, kindStart[tag], namesAdded ? kindStart[tag] : kindStart[tag + 1u],
                    [this, &parts](u2 at) { return sameParts(slots[at], parts); });
  }
  // Numbers and method handles: their entries compared, as the index does.
  const ConstPoolElement& entry = *key.entry;
  return scanKind(tag, kindStart[tag], kindStart[tag + 1u], [this, &entry](u2 at) {
    ConstPoolElement* own = entryOf(at);
    if (own == nullptr) {
      return false;
    }
    slots[at].load(*this, at);
    return own->sameKey(entry);
  });
}

void ConstPool::indexKind(u1 tag) {
  if (tag == 0 || tag >= KINDS || ((indexedKinds >> tag) & 1u) != 0) {
    return;
  }
  // A kind keyed by the slots it names needs their first-equal slots.
  switch (namedOf(tag)) {
    case Named::TEXT:
    case Named::NAME_AND_TYPE:
      indexKind(ConstantUtf8::TAG);
      break;
    case Named::MEMBER:
      indexKind(ConstantClass::TAG);
      indexKind(ConstantNameAndType::TAG);
      break;
    case Named::DYNAMIC:
      indexKind(ConstantNameAndType::TAG);
      break;
    case Named::NONE:
      break;
  }
  startIndexing();
  indexedKinds |= 1u << tag;
  const bool keyed = tag == ConstantUtf8::TAG || namedOf(tag) != Named::NONE;
  for (uint32_t k = kindStart[tag]; k < kindStart[tag + 1u]; ++k) {
    const u2 slot = kindSlots[k];
    const int found = indexSlot(tag, slot);
    if (keyed) {
      kindSlots[readResolved + slot] = found == -1 ? slot : static_cast<u2>(found);
    }
  }
  // Slots added while adds scanned, each the only one of its constant;
  // those added since are in the index already: an add indexes its kind
  // before it appends.
  for (size_t slot = firstAdded; slot < slots.size(); ++slot) {
    if (slots[slot].tag == tag) {
      indexSlot(tag, static_cast<u2>(slot));
    }
  }
}

int ConstPool::indexSlot(u1 tag, u2 slot) {
  if (tag == ConstantUtf8::TAG) {
    // A text is compared as it lies in the class bytes: no entry made.
    const std::string_view text = utf8View(slot);
    return keyIndex.findOrPlace(static_cast<uint32_t>(ConstantUtf8::keyHashOf(text)), slot,
                                [this, text](u2 s) { return utf8View(s) == text; });
  }
  if (namedOf(tag) != Named::NONE) {
    // Keyed by the first slots equal to those it names: equal keys are
    // equal constants, read where they lie, no entry made.
    const uint64_t key = namedKeyOf(slots[slot]);
    return keyIndex.findOrPlace(namedHash(key), slot,
                                [this, key](u2 s) { return namedKeyOf(slots[s]) == key; });
  }
  ConstPoolElement* entry = entryOf(slot);
  if (entry == nullptr) {
    return -1;
  }
  slots[slot].load(*this, slot);
  keyIndex.insertHashed(PoolKeyHash()(*entry), slot, [this, entry](u2 s) { return holdsKey(s, *entry); });
  return -1;
}

int ConstPool::add(ConstPoolElement* entry) {
  // The first add checks the read slots, whatever it finds.
  checkReadSlots();
  const u1 tag = entry->tag;
  if (!indexing && (scansLeft == 0 || tag >= KINDS)) {
    startIndexing();
  }
  if (indexing) {
    indexKind(tag);
  }
  // The limit comes first: a full pool refuses even a constant it holds.
  size_t needed = slots.size() + 1 + (entry->isLarge() ? 1 : 0);
  if (needed > static_cast<size_t>(MAX_VALID_INDEX)) {
    destroy(entry);
    return -1;
  }
  uint32_t h = 0;
  int found = -1;
  if (!indexing) {
    found = scanFor(ConstPoolElementRef(entry));
  } else if (namedOf(tag) != Named::NONE) {
    // Keyed as its slot will be, from the entry's own fields.
    const uint64_t key = namedKeyOf(ConstPoolElementRef(entry));
    h = namedHash(key);
    found = keyIndex.findHashed(h, [this, key](u2 s) { return namedKeyOf(slots[s]) == key; });
  } else {
    h = PoolKeyHash()(*entry);
    found = keyIndex.findHashed(h, [this, entry](u2 s) { return holdsKey(s, *entry); });
  }
  if (found != -1) {
    destroy(entry);
    return found;
  }
  int index = static_cast<int>(slots.size());
  entry->index = index;
  bool large = entry->isLarge();
  slots.emplace_back(entry);
  if (large) {
    slots.emplace_back();
  }
  if (indexing) {
    keyIndex.placeAbsent(h, static_cast<u2>(index));
  } else {
    answered.push_back(static_cast<u2>(index));
  }
  return index;
}

int ConstPool::addUtf8(std::string_view text) {
  return add(new ConstantUtf8(text));
}
int ConstPool::addInteger(int value) {
  return add(new ConstantInteger(static_cast<u4>(value)));
}
int ConstPool::addFloat(float value) {
  return add(new ConstantFloat(value));
}
int ConstPool::addLong(long long value) {
  return add(new ConstantLong(static_cast<u8>(value)));
}
int ConstPool::addDouble(double value) {
  return add(new ConstantDouble(value));
}
int ConstPool::addClass(std::string_view name) {
  return add(new ConstantClass(*this, name));
}
int ConstPool::addString(std::string_view value) {
  return add(new ConstantString(*this, value));
}
int ConstPool::addMethodType(std::string_view d) {
  return add(new ConstantMethodType(*this, d));
}
int ConstPool::addModule(std::string_view name) {
  return add(new ConstantModule(*this, name));
}
int ConstPool::addPackage(std::string_view name) {
  return add(new ConstantPackage(*this, name));
}

int ConstPool::addNameAndType(std::string_view name, std::string_view descriptor) {
  return add(new ConstantNameAndType(*this, name, descriptor));
}

int ConstPool::addFieldRef(std::string_view c, std::string_view n, std::string_view d) {
  return add(new ConstantFieldRef(*this, c, n, d));
}

int ConstPool::addMethodRef(std::string_view c, std::string_view n, std::string_view d) {
  return add(new ConstantMethodRef(*this, c, n, d));
}

int ConstPool::addInterfaceMethodRef(std::string_view c, std::string_view n, std::string_view d) {
  return add(new ConstantInterfaceMethodRef(*this, c, n, d));
}

int ConstPool::addMethodHandle(u1 kind, u2 index) {
  return add(new ConstantMethodHandle(kind, index));
}

int ConstPool::addDynamic(u2 bsm, std::string_view n, std::string_view d) {
  return add(new ConstantDynamic(*this, bsm, n, d));
}

int ConstPool::addInvokeDynamic(u2 bsm, std::string_view n, std::string_view d) {
  return add(new ConstantInvokeDynamic(*this, bsm, n, d));
}

namespace {
// Room kept after the read slots for a rewrite's adds (its calls' classes,
// names, descriptors and references: a few dozen slots): the slots are
// made once, not grown and copied on the adds that follow.
constexpr size_t ADDED_SLOTS_ROOM = 64;

// Empty slots to copy from: a read makes all its slots at once, and
// copying runs of them goes as a copy of bytes, where constructing each
// slot in turn took a loop over every slot of every class.
constexpr size_t EMPTY_RUN = 256;
const ConstPoolElementRef kEmptySlots[EMPTY_RUN];
}  // namespace

ClassBytesStream& operator>>(ClassBytesStream& s, ConstPool& pool) {
  registerConstPoolKinds();
  u2 count = 0;
  s >> count;
  if (s.error) {
    return s;
  }
  pool.deleteEntries();
  pool.slots.resize(1);
  pool.sourceBase = nullptr;
  pool.sourceSize = 0;
  pool.readSlots = 1;
  pool.readLength = 0;
  pool.keyIndex.clear();
  pool.indexedKinds = 0;
  pool.indexing = false;
  pool.readChecked = false;
  pool.firstAdded = 1;
  pool.answered.clear();
  if (count == 0) {
    // Slot 0 always counts: the JVM refuses a count of 0, and it would be
    // written back as 1.
    s.error = true;
    pool.markError(false, "Illegal constant pool size 0.");
    return s;
  }
  if (count <= 1) {
    return s;
  }
  // Every slot made at once and filled in place; a read that fails keeps
  // the slots read before it.
  pool.slots.clear();
  pool.slots.reserve(count + 1u + ADDED_SLOTS_ROOM);
  for (size_t left = count; left > 0;) {
    const size_t run = std::min(left, EMPTY_RUN);
    pool.slots.insert(pool.slots.end(), kEmptySlots, kEmptySlots + run);
    left -= run;
  }
  const size_t start = static_cast<size_t>(s.getPosition());
  const unsigned char* bytes = s.data();
  const size_t n = s.size();
  size_t at = start;
  bool unknown = false;
  const size_t end = locatePooledEntries(bytes, n, at, pool.slots.data(), count, unknown);
  if (end < count) {
    // An unknown tag: nothing after it can be read, and a pool cut short
    // there must not pass for a whole one.
    if (unknown) {
      pool.markError(false, "Unknown constant pool tag at entry " + std::to_string(end) + ", offset " +
                                std::to_string(at) + ".");
    }
    pool.slots.resize(end);
    // The slots read before stay, made now: the stream's bytes may go
    // before the pool, and a pool read in part keeps no source (its texts
    // read as empty).
    for (size_t k = 1; k < end; ++k) {
      ConstPoolElementRef& kept = pool.slots[k];
      if (kept.tag != 0) {
        kept.entry = makePooledEntry(pool, bytes + start, kept.at);
        if (kept.tag == ConstantUtf8::TAG) {
          static_cast<ConstantUtf8*>(kept.entry)->raw = nullptr;
        }
      }
    }
    s.seekTo(static_cast<int>(std::min(at + 1, n)));
    s.error = true;
    return s;
  }
  if (end > count) {
    // A Long or Double in the last slot still takes its gap.
    pool.slots.emplace_back();
  }
  s.seekTo(static_cast<int>(at));
  // The class's bytes from the pool on hold every entry not yet made, every
  // text not yet loaded and the data of every raw attribute: the stream
  // read from may go before the class does, so the pool keeps them, taking
  // the stream's own when the class is read from all of it (a copy of every
  // class loaded saved; none at all from a stream reading over the caller's
  // bytes, which outlive the class).
  if (pool.taking == &s) {
    pool.source.clear();
    pool.sourceBase = bytes + start;
  } else {
    pool.source.assign(bytes + start, bytes + n);
    pool.sourceBase = pool.source.data();
  }
  pool.sourceSize = n - start;
  pool.readSlots = pool.slots.size();
  pool.readLength = static_cast<size_t>(s.getPosition()) - start;
  pool.viewed = &s;
  pool.viewedBytes = bytes;
  pool.viewedStart = start;
  return s;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const ConstPool& pool) {
  if (pool.slots.size() > 0xFFFF) {
    // Only a read Long or Double in the very last slot gets here; its gap
    // cannot be counted in a u2.
    s.error = true;
    return s;
  }
  s << static_cast<u2>(pool.slots.size());
  // The entries as read are their bytes in the class read (about a third
  // of a class written back, entry by entry before); the added ones follow,
  // each from its own fields (a reference's indices, a text's bytes), so
  // nothing needs resolving.
  size_t i = 1;
  if (pool.readSlots > 1 && pool.sourceBase != nullptr && pool.readLength <= pool.sourceSize) {
    s.copyBuffer(pool.sourceBase, static_cast<unsigned>(pool.readLength));
    i = pool.readSlots;
  }
  for (; i < pool.slots.size() && !s.error; ++i) {
    const ConstPoolElementRef& slot = pool.slots[i];
    s << slot;
    if (slot.isLarge()) {
      ++i;
    }
  }
  return s;
}

InternedName classNameAdded(Context* c, int index, std::string_view text) {
  if (index < 0) {
    return InternedName::intern(c, text);
  }
  return InternedName::stable(c->pool().get<ConstantClass>(static_cast<unsigned short>(index)).text);
}

}  // namespace RUD
