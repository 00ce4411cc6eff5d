#pragma once

#include <string>
#include <string_view>

#include "classfile/ClassBytesStream.h"
#include "classfile/Factory.h"

namespace RUD {

class ConstPool;

// One entry of a class's constant pool. Read entries resolve the entries they
// refer to on first use (loadType); built entries add them to the pool first.
class ConstPoolElement {
 public:
  struct EmptyType {};

  explicit ConstPoolElement(u1 t) : tag(t) {}
  virtual ~ConstPoolElement() = default;

  virtual bool isLarge() const { return false; }
  virtual bool loadType(const ConstPool&) { return true; }
  // The de-duplication key as text: equal constants, and only they, share
  // it (messages and tests; the pool's index uses keyHash and sameKey).
  virtual std::string hash() const = 0;
  // The hash of the same key, from the entry's fields, and the comparison
  // of two keys; `other` has this entry's tag.
  virtual size_t keyHash() const = 0;
  virtual bool sameKey(const ConstPoolElement& other) const = 0;
  virtual void write(ClassBytesStream& s) const = 0;
  virtual void read(ClassBytesStream& s) = 0;

  static void markError(ConstPool& pool, bool ok, const std::string& message);

  u1 tag;
  // Made in its pool's entry arena (a read entry): the pool runs its
  // destructor and frees the memory with the arena, never `delete`.
  bool pooled = false;
  // loadType has run: a later load answers true at once, as loadType would
  // (every kind resolves once; the decoder loads an entry per instruction).
  bool loadedOnce = false;
  int32_t index = -1;
};

ClassBytesStream& operator<<(ClassBytesStream& s, const ConstPoolElement& e);
ClassBytesStream& operator>>(ClassBytesStream& s, ConstPoolElement& e);

// One pool slot; the pool owns the entry.
class ConstPoolElementRef {
 public:
  ConstPoolElementRef() = default;
  explicit ConstPoolElementRef(ConstPoolElement* e) : tag(e ? e->tag : 0), entry(e) {}

  // Long and Double take a gap after them; the tag tells before the entry is made.
  bool isLarge() const { return tag == 5 || tag == 6; }
  std::string hash() const { return entry ? entry->hash() : std::string(); }
  bool load(const ConstPool& pool, int index) const;

  static const ConstPoolElementRef Invalid;

  u1 tag = 0;
  // A read slot's entry is made on first ask (ConstPool::entryOf): most
  // constants of a class are never looked at, and a rewrite resolves only
  // those its code names. Until then `at` is where the entry's tag byte is
  // in the pool's source bytes.
  u4 at = 0;
  ConstPoolElement* entry = nullptr;
};

ClassBytesStream& operator<<(ClassBytesStream& s, const ConstPoolElementRef& r);

typedef Factory<ConstPoolElement, unsigned char, ConstPool, true> ConstPoolFactory;

// Fills the tag registry once; safe to call from any thread.
void registerConstPoolKinds();

// Finds where the entries of slots 1 to count - 1 lie in the n bytes, the
// first one's tag byte at `at` (the read of every entry of every class: its
// tag and length only): each slot gets its tag and its offset from that
// first tag byte, a Long or Double's gap left as it is. Answers the slot
// after the last entry read, count when all were, count + 1 when a Long or
// Double in the last slot takes a gap beyond it, and the slot of an entry
// cut short, or with `unknown` set of a tag no kind has, where `at` is left
// at that entry's tag byte; else `at` is just past the last entry. `slots`
// has room for count + 1.
size_t locatePooledEntries(const unsigned char* bytes, size_t n, size_t& at, ConstPoolElementRef* slots,
                           size_t count, bool& unknown);
// Makes the entry whose tag byte is at `at` of bytes that locatePooledEntries
// passed, in the pool's memory; a text keeps viewing the bytes.
ConstPoolElement* makePooledEntry(ConstPool& pool, const unsigned char* bytes, size_t at);

class ConstantUtf8 : public ConstPoolElement {
 public:
  static constexpr u1 TAG = 1;
  ConstantUtf8() : ConstPoolElement(TAG) {}
  explicit ConstantUtf8(EmptyType) : ConstPoolElement(0) {}
  explicit ConstantUtf8(std::string_view t) : ConstPoolElement(TAG), text(t) {}
  bool loadType(const ConstPool& pool) override;
  std::string hash() const override;
  size_t keyHash() const override;
  // The key hash of a text, as its entry's: a read text is hashed where it
  // lies, without an entry.
  static size_t keyHashOf(std::string_view text);
  bool sameKey(const ConstPoolElement& other) const override;
  void write(ClassBytesStream& s) const override;
  void read(ClassBytesStream& s) override;
  bool operator==(const ConstantUtf8& o) const { return tag == o.tag && (tag == 0 || view() == o.view()); }
  // The text without loading the entry: a view of the pool's copy of the
  // class bytes until the entry is loaded, of `text` after.
  std::string_view view() const {
    return pending && raw != nullptr ? std::string_view(reinterpret_cast<const char*>(raw), rawLength)
                                     : std::string_view(text);
  }

  // Tag 1 and the empty text: made by the default constructor.
  static ConstantUtf8 Invalid;

  // Filled when the entry is loaded (see below).
  std::string text;

  // A read entry keeps its text in its pool's copy of the pool bytes until
  // the entry is first loaded; most texts of a class are never looked at,
  // and copying each cost an allocation. `rawOffset` is the text's place in
  // the stream read from until the pool sets `raw`.
  const unsigned char* raw = nullptr;
  u4 rawOffset = 0;
  u2 rawLength = 0;
  bool pending = false;
};

// The number kinds: Integer, Float, Long and Double (the last two take two slots).
#define RUD_NUMBER_KIND(Kind, Tag, Value, Large)                \
  class Kind : public ConstPoolElement {                        \
   public:                                                      \
    static constexpr u1 TAG = Tag;                              \
    Kind() : ConstPoolElement(TAG) {}                           \
    explicit Kind(EmptyType) : ConstPoolElement(0) {}           \
    explicit Kind(Value v) : ConstPoolElement(TAG), value(v) {} \
    bool isLarge() const override { return Large; }             \
    std::string hash() const override;                          \
    size_t keyHash() const override;                            \
    bool sameKey(const ConstPoolElement& other) const override; \
    void write(ClassBytesStream& s) const override;             \
    void read(ClassBytesStream& s) override;                    \
    static Kind Invalid;                                        \
    Value value = 0;                                            \
  };

RUD_NUMBER_KIND(ConstantInteger, 3, u4, false)
RUD_NUMBER_KIND(ConstantFloat, 4, float, false)
RUD_NUMBER_KIND(ConstantLong, 5, u8, true)
RUD_NUMBER_KIND(ConstantDouble, 6, double, true)
#undef RUD_NUMBER_KIND

// The kinds that name one Utf8 entry: Class, String, MethodType, Module, Package.
class ConstantTextRef : public ConstPoolElement {
 public:
  bool loadType(const ConstPool& pool) override;
  std::string hash() const override;
  size_t keyHash() const override;
  bool sameKey(const ConstPoolElement& other) const override;
  void write(ClassBytesStream& s) const override;
  void read(ClassBytesStream& s) override;
  bool operator==(const ConstantTextRef& o) const { return tag == o.tag && (tag == 0 || text == o.text); }

  // Views of the Utf8 entries' texts, valid as long as the pool: resolving
  // a reference copies no name (a rewrite resolves hundreds per class).
  std::string_view text;
  bool loaded = false;
  u2 textIndex = 0;

 protected:
  ConstantTextRef(u1 tag, const char* keyPrefix) : ConstPoolElement(tag), prefix(keyPrefix) {}
  ConstantTextRef(ConstPool& pool, u1 tag, const char* keyPrefix, std::string_view text, const char* lead);

 private:
  const char* prefix;
};

#define RUD_TEXT_REF_KIND(Kind, Tag)                                                                 \
  class Kind : public ConstantTextRef {                                                              \
   public:                                                                                           \
    static constexpr u1 TAG = Tag;                                                                   \
    Kind() : ConstantTextRef(TAG, PREFIX) {}                                                         \
    explicit Kind(EmptyType) : ConstantTextRef(0, PREFIX) {}                                         \
    Kind(ConstPool& pool, std::string_view text) : ConstantTextRef(pool, TAG, PREFIX, text, LEAD) {} \
    static Kind Invalid;                                                                             \
    static const char* const PREFIX;                                                                 \
    static const char* const LEAD;                                                                   \
  };

RUD_TEXT_REF_KIND(ConstantClass, 7)
RUD_TEXT_REF_KIND(ConstantString, 8)
RUD_TEXT_REF_KIND(ConstantMethodType, 16)
RUD_TEXT_REF_KIND(ConstantModule, 19)
RUD_TEXT_REF_KIND(ConstantPackage, 20)
#undef RUD_TEXT_REF_KIND

class ConstantNameAndType : public ConstPoolElement {
 public:
  static constexpr u1 TAG = 12;
  ConstantNameAndType() : ConstPoolElement(TAG) {}
  explicit ConstantNameAndType(EmptyType) : ConstPoolElement(0) {}
  ConstantNameAndType(ConstPool& pool, std::string_view name, std::string_view descriptor);
  bool loadType(const ConstPool& pool) override;
  std::string hash() const override;
  size_t keyHash() const override;
  bool sameKey(const ConstPoolElement& other) const override;
  void write(ClassBytesStream& s) const override;
  void read(ClassBytesStream& s) override;
  bool operator==(const ConstantNameAndType& o) const {
    return tag == o.tag && (tag == 0 || (name == o.name && descriptor == o.descriptor));
  }
  static ConstantNameAndType Invalid;

  // Views of the Utf8 entries, valid as long as the pool.
  std::string_view name;
  std::string_view descriptor;
  bool loaded = false;
  u2 nameIndex = 0;
  u2 descriptorIndex = 0;
};

// Fieldref, Methodref and InterfaceMethodref.
class ConstantMemberRef : public ConstPoolElement {
 public:
  bool loadType(const ConstPool& pool) override;
  std::string hash() const override;
  size_t keyHash() const override;
  bool sameKey(const ConstPoolElement& other) const override;
  void write(ClassBytesStream& s) const override;
  void read(ClassBytesStream& s) override;

  // Views of the Utf8 entries, valid as long as the pool.
  std::string_view className;
  std::string_view name;
  std::string_view descriptor;
  bool loaded = false;
  u2 classIndex = 0;
  u2 nameAndTypeIndex = 0;

 protected:
  ConstantMemberRef(u1 tag, const char* keyPrefix) : ConstPoolElement(tag), prefix(keyPrefix) {}
  ConstantMemberRef(ConstPool& pool, u1 tag, const char* keyPrefix, std::string_view className,
                    std::string_view name, std::string_view descriptor, const char* lead);

 private:
  const char* prefix;
};

#define RUD_MEMBER_REF_KIND(Kind, Tag)                                                                    \
  class Kind : public ConstantMemberRef {                                                                 \
   public:                                                                                                \
    static constexpr u1 TAG = Tag;                                                                        \
    Kind() : ConstantMemberRef(TAG, PREFIX) {}                                                            \
    explicit Kind(EmptyType) : ConstantMemberRef(0, PREFIX) {}                                            \
    Kind(ConstPool& pool, std::string_view className, std::string_view name, std::string_view descriptor) \
        : ConstantMemberRef(pool, TAG, PREFIX, className, name, descriptor, LEAD) {}                      \
    static Kind Invalid;                                                                                  \
    static const char* const PREFIX;                                                                      \
    static const char* const LEAD;                                                                        \
  };

RUD_MEMBER_REF_KIND(ConstantFieldRef, 9)
RUD_MEMBER_REF_KIND(ConstantMethodRef, 10)
RUD_MEMBER_REF_KIND(ConstantInterfaceMethodRef, 11)
#undef RUD_MEMBER_REF_KIND

class ConstantMethodHandle : public ConstPoolElement {
 public:
  static constexpr u1 TAG = 15;
  ConstantMethodHandle() : ConstPoolElement(TAG) {}
  explicit ConstantMethodHandle(EmptyType) : ConstPoolElement(0) {}
  ConstantMethodHandle(u1 kind, u2 index)
      : ConstPoolElement(TAG), referenceKind(kind), referenceIndex(index) {}
  std::string hash() const override;
  size_t keyHash() const override;
  bool sameKey(const ConstPoolElement& other) const override;
  void write(ClassBytesStream& s) const override;
  void read(ClassBytesStream& s) override;
  static ConstantMethodHandle Invalid;

  u1 referenceKind = 0;
  u2 referenceIndex = 0;
};

// Dynamic and InvokeDynamic.
class ConstantDynamicRef : public ConstPoolElement {
 public:
  bool loadType(const ConstPool& pool) override;
  std::string hash() const override;
  size_t keyHash() const override;
  bool sameKey(const ConstPoolElement& other) const override;
  void write(ClassBytesStream& s) const override;
  void read(ClassBytesStream& s) override;

  u2 bootstrapMethodIndex = 0;
  // Views of the Utf8 entries, valid as long as the pool.
  std::string_view name;
  std::string_view descriptor;
  bool loaded = false;
  u2 nameAndTypeIndex = 0;

 protected:
  ConstantDynamicRef(u1 tag, const char* keyPrefix) : ConstPoolElement(tag), prefix(keyPrefix) {}
  ConstantDynamicRef(ConstPool& pool, u1 tag, const char* keyPrefix, u2 bootstrapMethodIndex,
                     std::string_view name, std::string_view descriptor, const char* lead);

 private:
  const char* prefix;
};

#define RUD_DYNAMIC_KIND(Kind, Tag)                                                                    \
  class Kind : public ConstantDynamicRef {                                                             \
   public:                                                                                             \
    static constexpr u1 TAG = Tag;                                                                     \
    Kind() : ConstantDynamicRef(TAG, PREFIX) {}                                                        \
    explicit Kind(EmptyType) : ConstantDynamicRef(0, PREFIX) {}                                        \
    Kind(ConstPool& pool, u2 bootstrapMethodIndex, std::string_view name, std::string_view descriptor) \
        : ConstantDynamicRef(pool, TAG, PREFIX, bootstrapMethodIndex, name, descriptor, LEAD) {}       \
    static Kind Invalid;                                                                               \
    static const char* const PREFIX;                                                                   \
    static const char* const LEAD;                                                                     \
  };

RUD_DYNAMIC_KIND(ConstantDynamic, 17)
RUD_DYNAMIC_KIND(ConstantInvokeDynamic, 18)
#undef RUD_DYNAMIC_KIND

// Number texts for keys and messages.
namespace StringUtil {
std::string fromInt(int v);
// The standard stream rendering with precision 7 (float) and 16 (double).
std::string fromFloat(float v);
std::string fromDouble(double v);
}  // namespace StringUtil

}  // namespace RUD
