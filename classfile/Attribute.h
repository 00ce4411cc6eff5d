#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classfile/Array.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/ConstPool.h"
#include "classfile/Context.h"
#include "classfile/InternedName.h"
#include "classfile/JavaTypes.h"

namespace RUD {

// One attribute as read: its name and its data, without name and length.
class Attribute : public Contextable {
 public:
  explicit Attribute(Context* c) : Contextable(c) {}
  Attribute(Context* c, const std::string& name);

  void setBuffer(const ClassBytesStream& s);
  // Whether the six bytes at `header` and the data after them are this
  // attribute as it stands: its data a view right after that header, which
  // names it with its length, in the class bytes the pool keeps.
  bool liesAt(const unsigned char* header, const ConstPool& pool) const;

  static Attribute Invalid;

  // The pool's text of nameIndex (valid as long as the pool): a copy per
  // attribute allocated for every long name of every member.
  std::string_view name;
  u2 nameIndex = 0;
  Buffer info;
};

ClassBytesStream& operator>>(ClassBytesStream& s, Attribute& a);
ClassBytesStream& operator<<(ClassBytesStream& s, const Attribute& a);

class SpecializedAttribute;

// The positions in the raw list of the attributes one view stands for:
// almost always none or one, held inline; more spill to the heap.
class AttributeIndices {
 public:
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  const int* begin() const { return count <= 1 ? &first : more.data(); }
  const int* end() const { return begin() + count; }
  int front() const { return *begin(); }
  int back() const { return begin()[count - 1]; }
  void push_back(int position) {
    if (count == 0) {
      first = position;
    } else {
      if (count == 1) {
        more.assign(1, first);
      }
      more.push_back(position);
    }
    ++count;
  }
  void clear() {
    count = 0;
    more.clear();
  }

 private:
  int first = 0;
  size_t count = 0;
  std::vector<int> more;
};

// The typed views of one owner, ordered byte-wise by name. Owners register
// at most six: they are held inline, so the thousands of members a class
// load builds allocate nothing for them; more spill to the heap.
class AttributeViews {
 public:
  AttributeViews() = default;
  AttributeViews(const AttributeViews&) = delete;
  AttributeViews& operator=(const AttributeViews&) = delete;

  SpecializedAttribute** begin() { return items; }
  SpecializedAttribute** end() { return items + count; }
  SpecializedAttribute* const* begin() const { return items; }
  SpecializedAttribute* const* end() const { return items + count; }
  size_t size() const { return count; }
  // Inserts before position `at` (0 to size).
  void insert(size_t at, SpecializedAttribute* view) {
    if (at == count && count < INLINE && items == inlined) {
      inlined[count++] = view;
      return;
    }
    insertMoving(at, view);
  }

 private:
  static constexpr size_t INLINE = 8;
  void insertMoving(size_t at, SpecializedAttribute* view);

  // Only the first `count` are set: every owner read makes these, and
  // clearing the rest was most of their cost.
  SpecializedAttribute* inlined[INLINE];
  std::vector<SpecializedAttribute*> spilled;
  // inlined, or spilled's data once the views no longer fit inline.
  SpecializedAttribute** items = inlined;
  size_t count = 0;
};

// An owner's attribute table: every attribute raw in file order, and the
// owner's typed views by name.
class Attributes {
 public:
  // For an owner whose views are members declared in byte-wise order of
  // their names, with no name twice: each registers by an append, with no
  // comparison, until the owner's constructor calls endInOrder. Every
  // member read makes its views, and placing each by name was most of
  // their cost.
  struct InOrder {};

  // Inline: every member and code read makes one.
  explicit Attributes(Context* c) : rawList(c) { rawList.setTypedContext(c); }
  Attributes(Context* c, InOrder) : Attributes(c) { appending = true; }
  ~Attributes();
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // A later view of the same name replaces the earlier one.
  void add(SpecializedAttribute* view) {
    if (appending) {
      registry.insert(registry.size(), view);
      return;
    }
    place(view);
  }
  // Views registered from now on are placed by name.
  void endInOrder() { appending = false; }
  SpecializedAttribute* find(std::string_view name) const;
  // Where the table's attributes end when each lies where it was read, one
  // after another from `header` on (the first one's header); else nullptr.
  const unsigned char* endAsRead(const unsigned char* header, const ConstPool& pool) const;
  bool update() const;
  void registerSpecialAttributes();
  void forceLoad() const;

  // The views, ordered byte-wise by name: updates run in that order, which
  // decides where new raw attributes are appended. Each view holds its own
  // name; a copy here cost an allocation per long name per member.
  AttributeViews registry;
  mutable Array<Attribute> rawList;

 private:
  void place(SpecializedAttribute* view);

  bool appending = false;
};

ClassBytesStream& operator>>(ClassBytesStream& s, Attributes& a);
ClassBytesStream& operator<<(ClassBytesStream& s, const Attributes& a);

class AttributedType : public Contextable {
 public:
  explicit AttributedType(Context* c) : Contextable(c), attributes(c) {}
  AttributedType(Context* c, Attributes::InOrder o) : Contextable(c), attributes(c, o) {}
  bool update() const { return attributes.update(); }

  Attributes attributes;
};

// A typed view of the raw attributes of one name: parsed on first use (or
// when read, for the views that override indexApplied), re-encoded at the
// next update only once it was used.
class SpecializedAttribute {
 public:
  // The name is a literal (or a text interned with the class): views are
  // made for every member read, and a string per view cost a copy each.
  SpecializedAttribute(Attributes& owner, InternedName n) : rawList(&owner.rawList), name(n) {
    owner.add(this);
  }
  virtual ~SpecializedAttribute() = default;
  SpecializedAttribute(const SpecializedAttribute&) = delete;
  SpecializedAttribute& operator=(const SpecializedAttribute&) { return *this; }

  virtual void indexApplied() {}
  virtual void read(ClassBytesStream& s) const = 0;
  virtual void write(ClassBytesStream& s) const = 0;
  // Writes the view as write does, unless it can tell without encoding that
  // it would write exactly `current` (the data it replaces): then false,
  // with nothing written.
  virtual bool writeIfChanged(ClassBytesStream& s, const Buffer& current) const {
    // The encoding is usually about as long as the data it replaces.
    s.bytes.reserve(current.length);
    write(s);
    return true;
  }
  virtual bool hasData() const { return !indices.empty(); }

  void applyIndex(int position);
  // Parses the raw attributes on first use; every accessor of a view asks,
  // so the answer once loaded is given here.
  bool load() const { return loaded || loadRaw(); }
  Attribute* add() const;
  bool update() const;
  void invalidate() { innerInvalidate(); }
  void innerInvalidate() const;

  std::string_view getName() const { return name; }
  bool isLoaded() const { return loaded; }
  const AttributeIndices& getIndices() const { return indices; }

 protected:
  mutable bool loaded = false;
  Array<Attribute>* rawList;
  InternedName name;
  mutable AttributeIndices indices;

 private:
  bool loadRaw() const;
};

template <typename T>
class TypedAttribute;

template <>
class TypedAttribute<bool> : public SpecializedAttribute {
 public:
  TypedAttribute(Attributes& owner, InternedName name) : SpecializedAttribute(owner, name) {}
  TypedAttribute& operator=(bool v);
  TypedAttribute& operator=(const TypedAttribute&) { return *this; }
  operator bool() const { return !indices.empty(); }
  void read(ClassBytesStream&) const override {}
  void write(ClassBytesStream&) const override {}
};

template <>
class TypedAttribute<std::string> : public SpecializedAttribute {
 public:
  TypedAttribute(Attributes& owner, InternedName name, Context* c)
      : SpecializedAttribute(owner, name), context(c) {}
  TypedAttribute& operator=(const std::string& s);
  TypedAttribute& operator=(const TypedAttribute&) { return *this; }
  operator const std::string&() const;
  void read(ClassBytesStream& s) const override;
  void write(ClassBytesStream& s) const override;
  bool hasData() const override { return !indices.empty() || !value.empty(); }

 private:
  Context* context;
  mutable std::string value;
};

// A field's constant value: the pool index of the constant, 0 for none.
struct ConstantValue {
  u2 valueIndex = 0;
};

template <>
class TypedAttribute<ConstantValue> : public SpecializedAttribute {
 public:
  TypedAttribute(Attributes& owner, Context* c) : SpecializedAttribute(owner, "ConstantValue"), context(c) {}
  TypedAttribute& operator=(const std::string& v);
  TypedAttribute& operator=(const Java::Int& v);
  TypedAttribute& operator=(const Java::Long& v);
  TypedAttribute& operator=(const Java::Float& v);
  TypedAttribute& operator=(const Java::Double& v);
  TypedAttribute& operator=(const TypedAttribute&) { return *this; }
  ConstPool& pool() { return context->pool(); }
  const ConstPool& pool() const { return context->pool(); }
  void read(ClassBytesStream& s) const override;
  void write(ClassBytesStream& s) const override;
  bool hasData() const override { return !indices.empty() || value.valueIndex != 0; }

 private:
  void prepare();
  void assign(int index);

  Context* context;
  mutable ConstantValue value;
};

class EnclosingMethod : public Contextable {
 public:
  explicit EnclosingMethod(Context* c) : Contextable(c) {}
  std::string className;
  std::string methodName;
  std::string methodDescriptor;
};

class SourceDebugExtension : public Contextable {
 public:
  explicit SourceDebugExtension(Context* c) : Contextable(c) {}
  std::vector<unsigned char> debugExtension;
};

// The views of one structured value: parsed on first use, and from then on
// re-encoded at every write. Unused, the attribute is written back as read:
// re-encoding an EnclosingMethod adds its class to the pool, which indexed
// the whole pool of every inner class written back.
template <typename T>
class LoadedWhenReadAttribute : public SpecializedAttribute {
 public:
  LoadedWhenReadAttribute(Attributes& owner, InternedName name, Context* c)
      : SpecializedAttribute(owner, name), value(c) {}
  LoadedWhenReadAttribute& operator=(const LoadedWhenReadAttribute&) { return *this; }

  // Taking the view of an absent attribute creates one.
  operator T&() { return touch(); }
  operator const T&() const { return touch(); }
  T& innerCast() const {
    load();
    return value;
  }

 protected:
  T& touch() const {
    load();
    if (!hasData()) {
      add();
    }
    return value;
  }

  mutable T value;
};

template <>
class TypedAttribute<EnclosingMethod> : public LoadedWhenReadAttribute<EnclosingMethod> {
 public:
  TypedAttribute(Attributes& owner, InternedName name, Context* c)
      : LoadedWhenReadAttribute(owner, name, c) {}
  void read(ClassBytesStream& s) const override;
  void write(ClassBytesStream& s) const override;
};

template <>
class TypedAttribute<SourceDebugExtension> : public LoadedWhenReadAttribute<SourceDebugExtension> {
 public:
  TypedAttribute(Attributes& owner, InternedName name, Context* c)
      : LoadedWhenReadAttribute(owner, name, c) {}
  void read(ClassBytesStream& s) const override;
  void write(ClassBytesStream& s) const override;
};

// One class named by a method's Exceptions attribute.
class Exception : public Contextable {
 public:
  explicit Exception(Context* c) : Contextable(c) {}
  Exception(Context* c, const std::string& name);

  static Exception Invalid;

  // A view of the pool's text (see Method).
  InternedName name;
  u2 classIndex = 0;
};

ClassBytesStream& operator>>(ClassBytesStream& s, Exception& e);
ClassBytesStream& operator<<(ClassBytesStream& s, const Exception& e);

template <>
class TypedAttribute<Array<Exception>> : public SpecializedAttribute {
 public:
  TypedAttribute(Attributes& owner, InternedName name, Context* c)
      : SpecializedAttribute(owner, name), array(c) {}
  TypedAttribute& operator=(const TypedAttribute&) { return *this; }

  Exception& operator[](int i) const;
  u2 size() const;
  bool empty() const;
  Array<Exception>::Iterator begin();
  Array<Exception>::Iterator end();
  Array<Exception>::ConstIterator cbegin() const;
  Array<Exception>::ConstIterator cend() const;
  void clear();
  // Call before appending exceptions to the array.
  Array<Exception>& preAddition();
  void setTypedContext(Context* c) { array.setTypedContext(c); }

  void read(ClassBytesStream& s) const override;
  void write(ClassBytesStream& s) const override;
  bool hasData() const override;

 private:
  mutable Array<Exception> array;
};

}  // namespace RUD
