/*
 * Class-file constant pool entries are read, written, resolved and compared here. A pool read
 * first records a tag and offset per slot with locatePooledEntries, and makePooledEntry later
 * builds one typed entry from those bytes. Entries that name others hold plain indexes until
 * loadType looks up the texts through the pool. Building a new constant runs the other way: the
 * constructor adds the texts it needs to the pool, then keeps their indexes and views of the
 * pooled text. keyHash and sameKey compare entries by kind and content, hash gives the same
 * identity as a string, and they need the texts resolved first.
 */
#include "classfile/ConstPoolElement.h"

#include <cstring>
#include <mutex>
#include <sstream>
#include <type_traits>

#include "classfile/ConstPool.h"
#include "classfile/Messages.h"

namespace RUD {

namespace {

// Read entries live in their pool's arena: one allocation per few hundred
// entries instead of one each (a class holds hundreds).
template <typename T>
ConstPoolElement* createDefault(ConstPool* pool, unsigned char) {
  // Without a pool the entry is an ordinary heap object and pooled is not set here, which makes
  // ConstantUtf8::read copy its text at once.
  if (pool == nullptr) {
    return new T();
  }
  // Placement new puts the entry in memory the pool owns, so it must not be passed to delete; the
  // pooled flag records this.
  T* e = new (pool->allocateEntry(sizeof(T), alignof(T))) T();
  e->pooled = true;
  return e;
}

// A text inside a key, prefixed with its length so that texts holding the
// separator cannot make two different constants share a key.
void appendKeyText(std::string& key, std::string_view text) {
  // Without lengths, the pairs "a##b", "c" and "a", "b##c" would both join to a##b##c. With them
  // the keys are 4:a##b##1:c and 1:a##4:b##c.
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// The pieces of a key hash: the texts (each with its length) and values
// taken eight bytes at a time, finished by a mix so that the low bits the
// index uses vary.
constexpr uint64_t KEY_BASIS = 14695981039346656037ull;
// The multiplier must stay odd: multiplying by an odd number modulo 2^64 loses no information, so
// different inputs to one step stay different.
constexpr uint64_t KEY_PRIME = 0x9E3779B97F4A7C15ull;

// Folds one word into the running hash. The result depends on the order of the calls, so a name
// and descriptor that swap places hash differently as a rule.
uint64_t keyValue(uint64_t h, uint64_t v) {
  h = (h ^ v) * KEY_PRIME;
  return h ^ (h >> 29);
}

// Hashes whole words, then a last word with the remaining zero to seven bytes and the length in
// its top 16 bits. A text of 11 bytes gives one full word and one word of three bytes mixed with
// 11. The length keeps a text apart from the same text followed by zero bytes, and marks where one
// text ends when several are chained.
uint64_t keyText(uint64_t h, std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = keyValue(h, w);
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return keyValue(h, w ^ (static_cast<uint64_t>(text.size()) << 48));
}

// Multiplication carries bits upward only, so the shifts before and after it bring the high bits
// down to where a table index is taken.
size_t keyDone(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// The fixed width of 16 digits gives each bit pattern exactly one text: the float 1.0 becomes
// FLT##000000003f800000. The prefixes in use have five characters, so the result fits the buffer
// with room to spare.
std::string hexKey(const char* prefix, uint64_t bits) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s%016llx", prefix, static_cast<unsigned long long>(bits));
  return buf;
}

}  // namespace

// May be called repeatedly and from several threads: call_once runs the list a single time, and a
// caller that arrives meanwhile waits for it to finish. A new kind needs a line here, a body
// length in EntryBodies and a case in makePooledEntry.
void registerConstPoolKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    ConstPoolFactory::registerType(ConstantUtf8::TAG, &createDefault<ConstantUtf8>);
    ConstPoolFactory::registerType(ConstantInteger::TAG, &createDefault<ConstantInteger>);
    ConstPoolFactory::registerType(ConstantFloat::TAG, &createDefault<ConstantFloat>);
    ConstPoolFactory::registerType(ConstantLong::TAG, &createDefault<ConstantLong>);
    ConstPoolFactory::registerType(ConstantDouble::TAG, &createDefault<ConstantDouble>);
    ConstPoolFactory::registerType(ConstantClass::TAG, &createDefault<ConstantClass>);
    ConstPoolFactory::registerType(ConstantString::TAG, &createDefault<ConstantString>);
    ConstPoolFactory::registerType(ConstantFieldRef::TAG, &createDefault<ConstantFieldRef>);
    ConstPoolFactory::registerType(ConstantMethodRef::TAG, &createDefault<ConstantMethodRef>);
    ConstPoolFactory::registerType(ConstantInterfaceMethodRef::TAG,
                                   &createDefault<ConstantInterfaceMethodRef>);
    ConstPoolFactory::registerType(ConstantNameAndType::TAG, &createDefault<ConstantNameAndType>);
    ConstPoolFactory::registerType(ConstantMethodHandle::TAG, &createDefault<ConstantMethodHandle>);
    ConstPoolFactory::registerType(ConstantMethodType::TAG, &createDefault<ConstantMethodType>);
    ConstPoolFactory::registerType(ConstantDynamic::TAG, &createDefault<ConstantDynamic>);
    ConstPoolFactory::registerType(ConstantInvokeDynamic::TAG, &createDefault<ConstantInvokeDynamic>);
    ConstPoolFactory::registerType(ConstantModule::TAG, &createDefault<ConstantModule>);
    ConstPoolFactory::registerType(ConstantPackage::TAG, &createDefault<ConstantPackage>);
  });
}

namespace {

// The body length after the tag byte of every kind but Utf8 (whose length
// is in its first two bytes), UNKNOWN for a tag no kind has, and the slots
// each kind takes. The pool read looks up every entry here, a table cheaper
// than a switch. UNKNOWN is longer than the bytes the fast loop reads, so
// an entry of such a tag never fits them: its bounds test stops there too.
struct EntryBodies {
  static constexpr u4 UNKNOWN = 0x80000000;
  u4 length[256] = {};
  u1 slots[256] = {};
  constexpr EntryBodies() {
    for (int tag = 0; tag < 256; ++tag) {
      length[tag] = UNKNOWN;
    }
    // Covers the length field alone; the readers add the text length found in it.
    length[ConstantUtf8::TAG] = 2;
    length[ConstantInteger::TAG] = 4;
    length[ConstantFloat::TAG] = 4;
    length[ConstantLong::TAG] = 8;
    length[ConstantDouble::TAG] = 8;
    length[ConstantClass::TAG] = 2;
    length[ConstantString::TAG] = 2;
    length[ConstantFieldRef::TAG] = 4;
    length[ConstantMethodRef::TAG] = 4;
    length[ConstantInterfaceMethodRef::TAG] = 4;
    length[ConstantNameAndType::TAG] = 4;
    length[ConstantMethodHandle::TAG] = 3;
    length[ConstantMethodType::TAG] = 2;
    length[ConstantDynamic::TAG] = 4;
    length[ConstantInvokeDynamic::TAG] = 4;
    length[ConstantModule::TAG] = 2;
    length[ConstantPackage::TAG] = 2;
    // Unknown tags get one slot as well, but both loops stop at such a tag before they use the
    // number.
    for (int tag = 0; tag < 256; ++tag) {
      slots[tag] = 1;
    }
    // These two kinds take two pool indexes, so an entry after a Long at index 5 has index 7.
    slots[ConstantLong::TAG] = 2;
    slots[ConstantDouble::TAG] = 2;
  }
};
// Built at compile time, so the table is ready before any code runs, static initialisers included.
constexpr EntryBodies kEntryBodies;

}  // namespace

namespace {
// Two bytes as a big-endian number, in one load.
inline size_t bigEndianU2(const unsigned char* p) {
  uint16_t v;
  // The pointer may have any alignment, so the bytes are copied rather than read through a cast
  // pointer.
  std::memcpy(&v, p, 2);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The bytes 01 02 load as 0x0201 on a little-endian machine; the swap gives 0x0102, which is
  // 258.
  v = __builtin_bswap16(v);
#endif
  return v;
}
}  // namespace

// Fills slots 1 to count - 1 with tags and offsets and moves at past the last entry found. The
// result is the slot where it stopped: count or more means that the whole pool was found, and a
// Long in the last slot gives count + 1. A smaller result means failure, with unknown telling a
// tag of no kind from bytes that ran out.
size_t locatePooledEntries(const unsigned char* b, size_t n, size_t& at, ConstPoolElementRef* slots,
                           size_t count, bool& unknown) {
  unknown = false;
  // One pass, no call per entry: the pool of every class read goes
  // through here, some hundreds of entries each. Offsets from the first
  // tag byte, which is what each slot keeps.
  const unsigned char* const first = b + at;
  // A start beyond the end counts as no bytes, since the unsigned subtraction would otherwise wrap
  // to a huge length.
  const size_t length = at < n ? n - at : 0;
  size_t off = 0;
  ConstPoolElementRef* slot = slots + 1;
  ConstPoolElementRef* const stop = slots + count;
  // Every entry takes three bytes at least: its tag and two more. While
  // the entry after the one found still has those three bytes, one test
  // per entry covers its own end, the next one's head and an unknown tag;
  // the last entries before the end of the bytes, and any entry that test
  // stops at, take the careful loop below.
  if (length >= 3 && length < EntryBodies::UNKNOWN) {
    // The last offset with three bytes left. At the top of each round off is at most this, so the
    // tag and a Utf8 length can be read without another test.
    const size_t lastHead = length - 3;
    while (slot < stop) {
      const u1 tag = first[off];
      size_t body = kEntryBodies.length[tag];
      if (tag == ConstantUtf8::TAG) {
        body += bigEndianU2(first + off + 1);
      }
      const size_t next = off + 1 + body;
      // Stops before the slot is written, so the careful loop judges this entry again. With 10
      // bytes lastHead is 7: a Class entry at offset 5 ends at 8 and stops here, although it fits.
      if (next > lastHead) {
        break;
      }
      slot->tag = tag;
      slot->at = static_cast<u4>(off);
      off = next;
      // A Long or Double leaves its gap as it is.
      slot += kEntryBodies.slots[tag];
    }
  }
  while (slot < stop) {
    // The subtraction cannot wrap, because an entry is accepted only when it ends within length,
    // so off never passes it.
    if (length - off < 3) {
      // One or two bytes may still hold a tag, so an unknown one is reported as such even when its
      // entry would be cut short.
      unknown = off < length && kEntryBodies.length[first[off]] == EntryBodies::UNKNOWN;
      break;
    }
    const u1 tag = first[off];
    size_t body = kEntryBodies.length[tag];
    if (body == EntryBodies::UNKNOWN) {
      unknown = true;
      break;
    }
    if (tag == ConstantUtf8::TAG) {
      // For the text "abc" body becomes 2 + 3 = 5, and off moves on by 6 with the tag.
      body += static_cast<size_t>(first[off + 1] << 8 | first[off + 2]);
    }
    // The tag takes one byte more than body, hence >= and not >. An Integer has a body of 4, so it
    // fits in 5 remaining bytes but not in 4.
    if (body >= length - off) {
      break;
    }
    slot->tag = tag;
    slot->at = static_cast<u4>(off);
    off += 1 + body;
    slot += kEntryBodies.slots[tag];
  }
  at += off;
  return static_cast<size_t>(slot - slots);
}

// Builds the entry whose tag is at b[at]. No bounds are checked, so the entry must already be
// known to lie wholly within the bytes, as locatePooledEntries establishes. Numbers are complete
// on return, while kinds that refer to other entries carry indexes for loadType to resolve. A tag
// of no kind gives null.
ConstPoolElement* makePooledEntry(ConstPool& pool, const unsigned char* b, size_t at) {
  const u1 tag = b[at];
  const size_t p = at + 1;
  auto u2At = [b](size_t i) { return static_cast<u2>(b[i] << 8 | b[i + 1]); };
  auto u4At = [b](size_t i) {
    return static_cast<u4>(b[i]) << 24 | static_cast<u4>(b[i + 1]) << 16 | static_cast<u4>(b[i + 2]) << 8 |
           b[i + 3];
  };
  // The argument is a null pointer that only carries the type to build; it is never dereferenced.
  auto make = [&pool](auto* kind) {
    typedef std::remove_pointer_t<decltype(kind)> T;
    T* e = new (pool.allocateEntry(sizeof(T), alignof(T))) T();
    e->pooled = true;
    return e;
  };
  switch (tag) {
    case ConstantUtf8::TAG: {
      auto* e = make(static_cast<ConstantUtf8*>(nullptr));
      e->rawLength = u2At(p);
      e->rawOffset = static_cast<u4>(p + 2);
      // Points into the caller's bytes without copying them, so those bytes must stay in place
      // while the entry is pending.
      e->raw = b + p + 2;
      e->pending = true;
      return e;
    }
    case ConstantInteger::TAG: {
      auto* e = make(static_cast<ConstantInteger*>(nullptr));
      e->value = u4At(p);
      return e;
    }
    case ConstantFloat::TAG: {
      auto* e = make(static_cast<ConstantFloat*>(nullptr));
      const u4 bits = u4At(p);
      // Copying the bits keeps the sign of zero and the exact NaN, which converting the number
      // would not.
      std::memcpy(&e->value, &bits, sizeof bits);
      return e;
    }
    case ConstantLong::TAG: {
      auto* e = make(static_cast<ConstantLong*>(nullptr));
      // The high word comes first: 00000001 followed by 00000002 gives 4294967298. The cast has to
      // precede the shift, since a 32-bit value cannot be shifted by 32.
      e->value = static_cast<u8>(u4At(p)) << 32 | u4At(p + 4);
      return e;
    }
    case ConstantDouble::TAG: {
      auto* e = make(static_cast<ConstantDouble*>(nullptr));
      const u8 bits = static_cast<u8>(u4At(p)) << 32 | u4At(p + 4);
      std::memcpy(&e->value, &bits, sizeof bits);
      return e;
    }
    case ConstantClass::TAG:
    case ConstantString::TAG:
    case ConstantMethodType::TAG:
    case ConstantModule::TAG:
    case ConstantPackage::TAG: {
      // The five kinds share their layout, but each must be built as its own class, because the
      // code shared in the base tells them apart by tag and prefix.
      ConstantTextRef* e;
      if (tag == ConstantClass::TAG) {
        e = make(static_cast<ConstantClass*>(nullptr));
      } else if (tag == ConstantString::TAG) {
        e = make(static_cast<ConstantString*>(nullptr));
      } else if (tag == ConstantMethodType::TAG) {
        e = make(static_cast<ConstantMethodType*>(nullptr));
      } else if (tag == ConstantModule::TAG) {
        e = make(static_cast<ConstantModule*>(nullptr));
      } else {
        e = make(static_cast<ConstantPackage*>(nullptr));
      }
      e->textIndex = u2At(p);
      return e;
    }
    case ConstantFieldRef::TAG:
    case ConstantMethodRef::TAG:
    case ConstantInterfaceMethodRef::TAG: {
      ConstantMemberRef* e;
      if (tag == ConstantFieldRef::TAG) {
        e = make(static_cast<ConstantFieldRef*>(nullptr));
      } else if (tag == ConstantMethodRef::TAG) {
        e = make(static_cast<ConstantMethodRef*>(nullptr));
      } else {
        e = make(static_cast<ConstantInterfaceMethodRef*>(nullptr));
      }
      e->classIndex = u2At(p);
      e->nameAndTypeIndex = u2At(p + 2);
      return e;
    }
    case ConstantNameAndType::TAG: {
      auto* e = make(static_cast<ConstantNameAndType*>(nullptr));
      e->nameIndex = u2At(p);
      e->descriptorIndex = u2At(p + 2);
      return e;
    }
    case ConstantMethodHandle::TAG: {
      auto* e = make(static_cast<ConstantMethodHandle*>(nullptr));
      e->referenceKind = b[p];
      // The kind is a single byte, so the index starts one byte later, giving the body length of 3
      // in the table.
      e->referenceIndex = u2At(p + 1);
      return e;
    }
    case ConstantDynamic::TAG:
    case ConstantInvokeDynamic::TAG: {
      ConstantDynamicRef* e;
      if (tag == ConstantDynamic::TAG) {
        e = make(static_cast<ConstantDynamic*>(nullptr));
      } else {
        e = make(static_cast<ConstantInvokeDynamic*>(nullptr));
      }
      e->bootstrapMethodIndex = u2At(p);
      e->nameAndTypeIndex = u2At(p + 2);
      return e;
    }
    default:
      return nullptr;
  }
}

// ---- placeholders and texts ----

ConstantUtf8 ConstantUtf8::Invalid;
ConstantInteger ConstantInteger::Invalid{ConstPoolElement::EmptyType()};
ConstantFloat ConstantFloat::Invalid{ConstPoolElement::EmptyType()};
ConstantLong ConstantLong::Invalid{ConstPoolElement::EmptyType()};
ConstantDouble ConstantDouble::Invalid{ConstPoolElement::EmptyType()};
ConstantNameAndType ConstantNameAndType::Invalid{ConstPoolElement::EmptyType()};
ConstantMethodHandle ConstantMethodHandle::Invalid{ConstPoolElement::EmptyType()};

// Defines the key prefix, the opening of the failure message and the placeholder of one kind. No
// two kinds may share a prefix, or a class and a string with the same text would get one hash()
// key.
#define RUD_KIND_STATICS(Kind, Prefix, Lead) \
  const char* const Kind::PREFIX = Prefix;   \
  const char* const Kind::LEAD = Lead;       \
  Kind Kind::Invalid{ConstPoolElement::EmptyType()};

RUD_KIND_STATICS(ConstantClass, "CLS##", "Failed adding Class' name: ")
RUD_KIND_STATICS(ConstantString, "STR##", "Failed adding String: ")
RUD_KIND_STATICS(ConstantMethodType, "MTT##", "Failed adding method type ")
RUD_KIND_STATICS(ConstantModule, "MDL##", "Failed adding Module's name: ")
RUD_KIND_STATICS(ConstantPackage, "PKG##", "Failed adding Package's name: ")
RUD_KIND_STATICS(ConstantFieldRef, "FREF##", "Failed adding field reference ")
RUD_KIND_STATICS(ConstantMethodRef, "MREF##", "Failed adding method reference ")
RUD_KIND_STATICS(ConstantInterfaceMethodRef, "IMREF##", "Failed adding interface method reference ")
RUD_KIND_STATICS(ConstantDynamic, "DYN##", "Failed adding dynamic constant ")
RUD_KIND_STATICS(ConstantInvokeDynamic, "IDYN##", "Failed adding invoke dynamic method ")
#undef RUD_KIND_STATICS

const ConstPoolElementRef ConstPoolElementRef::Invalid;

// ---- base ----

void ConstPoolElement::markError(ConstPool& pool, bool ok, const std::string& message) {
  pool.markError(ok, message);
}

// Writes the tag, then the body, which is skipped when the tag could not be written.
ClassBytesStream& operator<<(ClassBytesStream& s, const ConstPoolElement& e) {
  s << e.tag;
  if (!s.error) {
    e.write(s);
  }
  return s;
}

// Reads the body alone, unlike the write above, which includes the tag. The caller must have
// consumed the tag already, since it decides which type to create.
ClassBytesStream& operator>>(ClassBytesStream& s, ConstPoolElement& e) {
  e.read(s);
  return s;
}

// Needs a non-null entry. The index is refreshed on each call, but loadType runs only the first
// time, so its result is reported once and later calls return true.
bool ConstPoolElementRef::load(const ConstPool& pool, int index) const {
  entry->index = index;
  if (entry->loadedOnce) {
    return true;
  }
  entry->loadedOnce = true;
  return entry->loadType(pool);
}

ClassBytesStream& operator<<(ClassBytesStream& s, const ConstPoolElementRef& r) {
  // An empty reference, such as the gap after a Long or Double, writes nothing, so all slots can
  // be written in turn without a special case.
  if (r.entry) {
    s << *r.entry;
  }
  return s;
}

// ---- numbers and Utf8 ----

std::string ConstantUtf8::hash() const {
  // Uses text itself, not view(), so a pending entry must go through loadType first.
  return "UTF8##" + text;
}
size_t ConstantUtf8::keyHash() const {
  return keyHashOf(view());
}
// Takes a bare text, so a key can be computed without building an entry. With 11 bytes the words
// cover bytes 0 to 7 and 3 to 10; with 5 bytes the halves cover 0 to 3 and 1 to 4.
size_t ConstantUtf8::keyHashOf(std::string_view text) {
  // The length, then every byte, eight at a time: the last word is the
  // text's last eight bytes (overlapping the word before), and a short text
  // is read in two halves that may overlap. No byte past the text is read
  // and no copy of a variable length is made: the first add hashes every
  // text of the pool.
  const char* p = text.data();
  const size_t n = text.size();
  // The length has to go in because the overlapping reads repeat bytes: "a" and "aa" both give the
  // last word a, a, a. The tag in the seed sets kinds with equal content apart.
  uint64_t h = keyValue(KEY_BASIS ^ TAG, n);
  uint64_t last;
  if (n >= 8) {
    const char* end = p + n - 8;
    // Stops short of end, so exactly eight bytes are left to the last word; a text of 8 bytes
    // skips the loop.
    for (; p < end; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = keyValue(h, w);
    }
    std::memcpy(&last, end, 8);
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    last = static_cast<uint64_t>(b) << 32 | a;
  } else if (n > 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Picks the first, middle and last byte, which covers every byte of a text of one to three:
    // for length 2 the indexes are 0, 1, 1.
    last = static_cast<uint64_t>(u[0]) | static_cast<uint64_t>(u[n / 2]) << 8 |
           static_cast<uint64_t>(u[n - 1]) << 16;
  } else {
    last = 0;
  }
  return keyDone(keyValue(h, last));
}
// Casts without looking at the tag, as the other sameKey methods do, so the caller must first make
// sure that both entries are of the same kind.
bool ConstantUtf8::sameKey(const ConstPoolElement& other) const {
  return view() == static_cast<const ConstantUtf8&>(other).view();
}
bool ConstantUtf8::loadType(const ConstPool&) {
  // An entry read from a stream has an offset but may have no raw pointer yet; it then stays
  // pending and nothing is copied.
  if (pending && raw != nullptr) {
    text.assign(reinterpret_cast<const char*>(raw), rawLength);
    pending = false;
  }
  return true;
}
void ConstantUtf8::write(ClassBytesStream& s) const {
  // An entry that was never loaded is written straight from its source bytes, without building a
  // string.
  if (pending && raw != nullptr) {
    s << rawLength;
    s.copyBuffer(raw, rawLength);
    return;
  }
  s << text;
}
// A pooled entry notes where its text lies and skips it, which saves a string for each text that
// is never used. Others copy the text at once.
void ConstantUtf8::read(ClassBytesStream& s) {
  if (!pooled) {
    s >> text;
    return;
  }
  u2 length = 0;
  s >> length;
  if (s.error) {
    return;
  }
  // The position must be taken after the length is read and before the seek, so that it marks the
  // first byte of the text.
  rawOffset = static_cast<u4>(s.getPosition());
  rawLength = length;
  pending = true;
  s >> seek(length);
}

size_t ConstantInteger::keyHash() const {
  return keyDone(keyValue(KEY_BASIS ^ TAG, static_cast<uint64_t>(value)));
}
bool ConstantInteger::sameKey(const ConstPoolElement& other) const {
  return static_cast<uint64_t>(value) ==
         static_cast<uint64_t>(static_cast<const ConstantInteger&>(other).value);
}
std::string ConstantInteger::hash() const {
  return "INT##" + std::to_string(value);
}
void ConstantInteger::write(ClassBytesStream& s) const {
  s << value;
}
void ConstantInteger::read(ClassBytesStream& s) {
  s >> value;
}

// Floats and doubles are keyed by their bit pattern: a rounded text would let
// two different values share one entry (and keeps 0.0, -0.0 and every NaN apart).
static uint64_t bitsOf(float v) {
  u4 bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
static uint64_t bitsOf(double v) {
  u8 bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
size_t ConstantFloat::keyHash() const {
  return keyDone(keyValue(KEY_BASIS ^ TAG, bitsOf(value)));
}
// Comparing the values with == would treat 0.0 and -0.0 as equal, and a NaN would not even match
// itself, so its entry could never be found again.
bool ConstantFloat::sameKey(const ConstPoolElement& other) const {
  return bitsOf(value) == bitsOf(static_cast<const ConstantFloat&>(other).value);
}
std::string ConstantFloat::hash() const {
  u4 bits;
  std::memcpy(&bits, &value, sizeof bits);
  return hexKey("FLT##", bits);
}
void ConstantFloat::write(ClassBytesStream& s) const {
  u4 bits;
  std::memcpy(&bits, &value, sizeof bits);
  s << bits;
}
void ConstantFloat::read(ClassBytesStream& s) {
  u4 bits = 0;
  s >> bits;
  // After a failed read the old value stays, rather than one made from missing bytes.
  if (!s.error) {
    std::memcpy(&value, &bits, sizeof bits);
  }
}

size_t ConstantLong::keyHash() const {
  return keyDone(keyValue(KEY_BASIS ^ TAG, static_cast<uint64_t>(value)));
}
bool ConstantLong::sameKey(const ConstPoolElement& other) const {
  return static_cast<uint64_t>(value) == static_cast<uint64_t>(static_cast<const ConstantLong&>(other).value);
}
std::string ConstantLong::hash() const {
  return "LNG##" + std::to_string(value);
}
void ConstantLong::write(ClassBytesStream& s) const {
  // The high word goes first, in the order that read and makePooledEntry expect.
  s << static_cast<u4>(value >> 32) << static_cast<u4>(value);
}
void ConstantLong::read(ClassBytesStream& s) {
  u4 high = 0;
  u4 low = 0;
  s >> high >> low;
  if (!s.error) {
    value = (static_cast<u8>(high) << 32) | low;
  }
}

size_t ConstantDouble::keyHash() const {
  return keyDone(keyValue(KEY_BASIS ^ TAG, bitsOf(value)));
}
bool ConstantDouble::sameKey(const ConstPoolElement& other) const {
  return bitsOf(value) == bitsOf(static_cast<const ConstantDouble&>(other).value);
}
std::string ConstantDouble::hash() const {
  u8 bits;
  std::memcpy(&bits, &value, sizeof bits);
  return hexKey("DBL##", bits);
}
void ConstantDouble::write(ClassBytesStream& s) const {
  u8 bits;
  std::memcpy(&bits, &value, sizeof bits);
  s << static_cast<u4>(bits >> 32) << static_cast<u4>(bits);
}
void ConstantDouble::read(ClassBytesStream& s) {
  u4 high = 0;
  u4 low = 0;
  s >> high >> low;
  if (!s.error) {
    u8 bits = (static_cast<u8>(high) << 32) | low;
    std::memcpy(&value, &bits, sizeof bits);
  }
}

// The kind sits above the 16 bits of the index, so the two cannot overlap: kind 6 with index 20
// gives 393236. The key holds the index, not the member's text, so handles to equal members in
// different slots count as different.
size_t ConstantMethodHandle::keyHash() const {
  return keyDone(keyValue(KEY_BASIS ^ TAG, static_cast<uint64_t>(referenceKind) << 16 | referenceIndex));
}
bool ConstantMethodHandle::sameKey(const ConstPoolElement& other) const {
  const auto& o = static_cast<const ConstantMethodHandle&>(other);
  return referenceKind == o.referenceKind && referenceIndex == o.referenceIndex;
}
std::string ConstantMethodHandle::hash() const {
  return "MHDL##" + StringUtil::fromInt(referenceKind) + "##" + StringUtil::fromInt(referenceIndex);
}
void ConstantMethodHandle::write(ClassBytesStream& s) const {
  s << referenceKind << referenceIndex;
}
void ConstantMethodHandle::read(ClassBytesStream& s) {
  s >> referenceKind >> referenceIndex;
}

// ---- kinds naming one Utf8 entry ----

// The add constructors build their message only when an add failed: most
// adds succeed, and the message costs a few heap strings.
namespace {
// How a failed add shows a name and descriptor, and a member with its class.
std::string shownNameAndType(std::string_view n, std::string_view d) {
  // The name run with descriptor ()V is shown as run(()V), and with class A as A.run(()V).
  std::string shown(n);
  shown += '(';
  shown += d;
  shown += ')';
  return shown;
}
std::string shownMember(std::string_view cn, std::string_view n, std::string_view d) {
  std::string shown(cn);
  shown += '.';
  shown += shownNameAndType(n, d);
  return shown;
}
}  // namespace

ConstantTextRef::ConstantTextRef(ConstPool& pool, u1 t, const char* keyPrefix, std::string_view txt,
                                 const char* lead)
    : ConstPoolElement(t), loaded(true), prefix(keyPrefix) {
  // The text must enter the pool first, because this entry stores its index. The view is taken
  // from the pool and not from txt, so the entry does not depend on the caller's string.
  int i = pool.addUtf8(txt);
  textIndex = static_cast<u2>(i);
  text = pool.utf8View(i);
  // The cast has already turned -1 into 65535, so the failure must be tested on the int.
  if (i == -1) {
    markError(pool, false, tooManyEntries(lead, txt));
  }
}

// The placeholder is recognised by identity, never by its text: a Utf8 entry
// with the empty text is a valid constant (the empty string literal) and
// resolves like any other.
bool ConstantTextRef::loadType(const ConstPool& pool) {
  if (loaded) {
    return true;
  }
  // Set before the look-up, so a bad index is tried once and not again on each call.
  loaded = true;
  // The index comes from the file and may be out of range or name an entry of another kind, so it
  // is checked before a view is taken.
  if (!pool.holdsUtf8(textIndex)) {
    return false;
  }
  text = pool.utf8View(textIndex);
  return true;
}

// Hashes the resolved text, not the index, so an entry that was read must be loaded before it is
// looked up. The tag member is used because several kinds share this code.
size_t ConstantTextRef::keyHash() const {
  return keyDone(keyText(KEY_BASIS ^ tag, text));
}
bool ConstantTextRef::sameKey(const ConstPoolElement& other) const {
  return text == static_cast<const ConstantTextRef&>(other).text;
}
// A single text needs no length in front: it runs to the end of the key, so nothing can be
// confused with it.
std::string ConstantTextRef::hash() const {
  std::string key(prefix);
  key.append(text);
  return key;
}
void ConstantTextRef::write(ClassBytesStream& s) const {
  s << textIndex;
}
void ConstantTextRef::read(ClassBytesStream& s) {
  s >> textIndex;
  // A good read leaves the entry unresolved, ready for loadType. A failed one marks it loaded, so
  // a half-read index is never followed.
  loaded = s.error;
}

// ---- NameAndType ----

ConstantNameAndType::ConstantNameAndType(ConstPool& pool, std::string_view n, std::string_view d)
    : ConstPoolElement(TAG), loaded(true) {
  int ni = pool.addUtf8(n);
  int di = pool.addUtf8(d);
  nameIndex = static_cast<u2>(ni);
  descriptorIndex = static_cast<u2>(di);
  name = pool.utf8View(ni);
  descriptor = pool.utf8View(di);
  // Either add may fail alone; nothing here takes back the text that did get in.
  if (ni == -1 || di == -1) {
    markError(pool, false, tooManyEntries("Failed adding type ", shownNameAndType(n, d)));
  }
}

bool ConstantNameAndType::loadType(const ConstPool& pool) {
  if (loaded) {
    return true;
  }
  loaded = true;
  // Both indexes are checked before either view is set, so a failure never leaves a name without
  // its descriptor.
  if (!pool.holdsUtf8(nameIndex) || !pool.holdsUtf8(descriptorIndex)) {
    return false;
  }
  name = pool.utf8View(nameIndex);
  descriptor = pool.utf8View(descriptorIndex);
  return true;
}

size_t ConstantNameAndType::keyHash() const {
  // The length mixed in with each text marks the border, so "ab" with "c" and "a" with "bc" feed
  // different words to the hash.
  return keyDone(keyText(keyText(KEY_BASIS ^ TAG, name), descriptor));
}
bool ConstantNameAndType::sameKey(const ConstPoolElement& other) const {
  const auto& o = static_cast<const ConstantNameAndType&>(other);
  return name == o.name && descriptor == o.descriptor;
}
std::string ConstantNameAndType::hash() const {
  // The name run with descriptor ()V gives NAT##3:run##3:()V.
  std::string key("NAT##");
  appendKeyText(key, name);
  key += "##";
  appendKeyText(key, descriptor);
  return key;
}
void ConstantNameAndType::write(ClassBytesStream& s) const {
  s << nameIndex << descriptorIndex;
}
void ConstantNameAndType::read(ClassBytesStream& s) {
  s >> nameIndex >> descriptorIndex;
  loaded = s.error;
}

// ---- member references ----

ConstantMemberRef::ConstantMemberRef(ConstPool& pool, u1 t, const char* keyPrefix, std::string_view cn,
                                     std::string_view n, std::string_view d, const char* lead)
    : ConstPoolElement(t), loaded(true), prefix(keyPrefix) {
  // Each call also adds the texts its entry needs, and this order decides which new entries come
  // first in the pool.
  int ci = pool.addClass(cn);
  int ni = pool.addNameAndType(n, d);
  classIndex = static_cast<u2>(ci);
  nameAndTypeIndex = static_cast<u2>(ni);
  // The entry is fetched only after a successful add: a failed one left 65535 in the index, which
  // is not the entry meant. The texts are taken from the pooled entries, not from the arguments.
  if (ci != -1) {
    className = pool.get<ConstantClass>(classIndex).text;
  }
  if (ni != -1) {
    const ConstantNameAndType& nat = pool.get<ConstantNameAndType>(nameAndTypeIndex);
    name = nat.name;
    descriptor = nat.descriptor;
  }
  if (ci == -1 || ni == -1) {
    markError(pool, false, tooManyEntries(lead, shownMember(cn, n, d)));
  }
}

bool ConstantMemberRef::loadType(const ConstPool& pool) {
  if (loaded) {
    return true;
  }
  loaded = true;
  // The class and the NameAndType are read, not made: most are named by
  // this reference alone.
  std::string_view c;
  std::string_view n;
  std::string_view d;
  // The results go to locals first, so the fields change only when both the class and the
  // NameAndType were found.
  if (!pool.textOf(classIndex, ConstantClass::TAG, c) || !pool.nameAndTypeOf(nameAndTypeIndex, n, d)) {
    return false;
  }
  className = c;
  name = n;
  descriptor = d;
  return true;
}

size_t ConstantMemberRef::keyHash() const {
  return keyDone(keyText(keyText(keyText(KEY_BASIS ^ tag, className), name), descriptor));
}
// Compares texts, not indexes, so references that reach equal texts through different slots are
// the same constant.
bool ConstantMemberRef::sameKey(const ConstPoolElement& other) const {
  const auto& o = static_cast<const ConstantMemberRef&>(other);
  return name == o.name && descriptor == o.descriptor && className == o.className;
}
std::string ConstantMemberRef::hash() const {
  std::string key(prefix);
  appendKeyText(key, className);
  key += "##";
  appendKeyText(key, name);
  key += "##";
  appendKeyText(key, descriptor);
  return key;
}
void ConstantMemberRef::write(ClassBytesStream& s) const {
  s << classIndex << nameAndTypeIndex;
}
void ConstantMemberRef::read(ClassBytesStream& s) {
  s >> classIndex >> nameAndTypeIndex;
  loaded = s.error;
}

// ---- Dynamic and InvokeDynamic ----

ConstantDynamicRef::ConstantDynamicRef(ConstPool& pool, u1 t, const char* keyPrefix, u2 bsm,
                                       std::string_view n, std::string_view d, const char* lead)
    : ConstPoolElement(t), bootstrapMethodIndex(bsm), loaded(true), prefix(keyPrefix) {
  // Only the name and descriptor go into the pool. The bootstrap index points into the class's
  // BootstrapMethods attribute, so it is stored as given.
  int i = pool.addNameAndType(n, d);
  nameAndTypeIndex = static_cast<u2>(i);
  if (i != -1) {
    const ConstantNameAndType& nat = pool.get<ConstantNameAndType>(nameAndTypeIndex);
    name = nat.name;
    descriptor = nat.descriptor;
  }
  if (i == -1) {
    markError(pool, false, tooManyEntries(lead, shownNameAndType(n, d)));
  }
}

bool ConstantDynamicRef::loadType(const ConstPool& pool) {
  if (loaded) {
    return true;
  }
  loaded = true;
  std::string_view n;
  std::string_view d;
  if (!pool.nameAndTypeOf(nameAndTypeIndex, n, d)) {
    return false;
  }
  name = n;
  descriptor = d;
  return true;
}

// The bootstrap index is part of the key: the same name and descriptor with another bootstrap
// method is a different constant.
size_t ConstantDynamicRef::keyHash() const {
  return keyDone(keyText(keyText(keyValue(KEY_BASIS ^ tag, bootstrapMethodIndex), name), descriptor));
}
bool ConstantDynamicRef::sameKey(const ConstPoolElement& other) const {
  const auto& o = static_cast<const ConstantDynamicRef&>(other);
  return bootstrapMethodIndex == o.bootstrapMethodIndex && name == o.name && descriptor == o.descriptor;
}
std::string ConstantDynamicRef::hash() const {
  std::string key(prefix);
  // The number needs no length prefix, since its digits cannot contain the separator. Index 2 with
  // run and ()V gives IDYN##2##3:run##3:()V for an InvokeDynamic.
  key += StringUtil::fromInt(bootstrapMethodIndex);
  key += "##";
  appendKeyText(key, name);
  key += "##";
  appendKeyText(key, descriptor);
  return key;
}
void ConstantDynamicRef::write(ClassBytesStream& s) const {
  s << bootstrapMethodIndex << nameAndTypeIndex;
}
void ConstantDynamicRef::read(ClassBytesStream& s) {
  s >> bootstrapMethodIndex >> nameAndTypeIndex;
  loaded = s.error;
}

// ---- number texts ----

namespace StringUtil {

std::string fromInt(int v) {
  return std::to_string(v);
}

std::string fromFloat(float v) {
  std::ostringstream out;
  // Seven significant digits suit display but do not identify a float: 16777216 becomes
  // 1.677722e+07. This is why the keys use bit patterns.
  out.precision(7);
  out << v;
  return out.str();
}

std::string fromDouble(double v) {
  std::ostringstream out;
  // Sixteen digits hide the last rounding error, so 0.1 + 0.2 is shown as 0.3; the text may
  // therefore not read back as the same double.
  out.precision(16);
  out << v;
  return out.str();
}

}  // namespace StringUtil
}  // namespace RUD
