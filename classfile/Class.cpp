#include "classfile/Class.h"

#include <algorithm>
#include <string>

#include "classfile/Messages.h"

namespace RUD {

namespace {
std::string_view className(const ConstPool& pool, u2 index) {
  return pool.get<ConstantClass>(index).text;
}
// Without loading the entry: a view of the pool's text.
std::string_view utf8Text(const ConstPool& pool, u2 index) {
  return pool.utf8View(index);
}
}  // namespace

// ---- interfaces ----

Interface Interface::Invalid(nullptr);

Interface::Interface(Context* c, const std::string& n) : Contextable(c) {
  int i = c->pool().addClass(n);
  classIndex = static_cast<u2>(i);
  name = classNameAdded(c, i, n);
  markError(i != -1, tooManyEntries("Failed adding Interface ", n));
}

ClassBytesStream& operator>>(ClassBytesStream& s, Interface& i) {
  s >> i.classIndex;
  if (!s.error) {
    i.name = InternedName::stable(className(i.context->pool(), i.classIndex));
  }
  return s;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const Interface& i) {
  return s << i.classIndex;
}

// ---- fields ----

Field Field::Invalid(nullptr);

Field::Field(Context* c)
    : AttributedType(c, Attributes::InOrder()),
      constantValue(attributes, c),
      deprecated(attributes, "Deprecated"),
      signature(attributes, "Signature", c),
      synthetic(attributes, "Synthetic") {
  attributes.endInOrder();
}

// A new member's name and descriptor, added in this order.
// The texts the member keeps are the pool's, or copies when the pool is full.
template <typename Member>
static void addNames(Member& m, const std::string& name, const std::string& descriptor, const char* lead) {
  const ConstPool& pool = m.context->pool();
  int ni = m.context->pool().addUtf8(name);
  int di = m.context->pool().addUtf8(descriptor);
  m.name = ni != -1 ? InternedName::stable(pool.utf8View(ni)) : InternedName::intern(m.context, name);
  m.descriptor =
      di != -1 ? InternedName::stable(pool.utf8View(di)) : InternedName::intern(m.context, descriptor);
  m.nameIndex = static_cast<u2>(ni);
  m.descriptorIndex = static_cast<u2>(di);
  m.markError(ni != -1 && di != -1, tooManyEntries(lead, name + "(" + descriptor + ")"));
}

Field::Field(Context* c, const std::string& n, const std::string& d, const FieldModifiers& flags) : Field(c) {
  modifiers = flags;
  addNames(*this, n, d, "Failed adding Field  ");
}

template <typename Member>
static ClassBytesStream& readMember(ClassBytesStream& s, Member& m) {
  // Every member read: its three fields at once when the stream holds them.
  const size_t at = static_cast<size_t>(s.getPosition());
  if (!s.error && s.size() - at >= 6) {
    const unsigned char* p = s.data() + at;
    m.modifiers = static_cast<u2>(p[0] << 8 | p[1]);
    m.nameIndex = static_cast<u2>(p[2] << 8 | p[3]);
    m.descriptorIndex = static_cast<u2>(p[4] << 8 | p[5]);
    s.seekTo(static_cast<int>(at + 6));
  } else {
    s >> m.modifiers >> m.nameIndex >> m.descriptorIndex;
  }
  s >> m.attributes;
  if (!s.error) {
    const ConstPool& pool = m.context->pool();
    m.name = InternedName::stable(utf8Text(pool, m.nameIndex));
    m.descriptor = InternedName::stable(utf8Text(pool, m.descriptorIndex));
  }
  return s;
}

template <typename Member>
static ClassBytesStream& writeMember(ClassBytesStream& s, const Member& m) {
  return s << m.modifiers << m.nameIndex << m.descriptorIndex << m.attributes;
}

ClassBytesStream& operator>>(ClassBytesStream& s, Field& f) {
  return readMember(s, f);
}
ClassBytesStream& operator<<(ClassBytesStream& s, const Field& f) {
  return writeMember(s, f);
}

// ---- methods ----

Method Method::Invalid(nullptr);

Method::Method(Context* c)
    : AttributedType(c, Attributes::InOrder()),
      code(attributes, "Code", c),
      deprecated(attributes, "Deprecated"),
      exceptions(attributes, "Exceptions", c),
      signature(attributes, "Signature", c),
      synthetic(attributes, "Synthetic") {
  attributes.endInOrder();
  bind();
}

Method::Method(Context* c, const std::string& n, const std::string& d, const MethodModifiers& flags)
    : Method(c) {
  modifiers = flags;
  addNames(*this, n, d, "Failed adding Method  ");
}

void Method::bind() {
  exceptions.setTypedContext(context);
  code.bindMethod(this);
}

ClassBytesStream& operator>>(ClassBytesStream& s, Method& m) {
  return readMember(s, m);
}
ClassBytesStream& operator<<(ClassBytesStream& s, const Method& m) {
  return writeMember(s, m);
}

// ---- classes ----

Class::Class()
    : AttributedType(ownedContext.get(), Attributes::InOrder()),
      pool(ownedContext.get()),
      interfaces(ownedContext.get()),
      fields(ownedContext.get()),
      methods(ownedContext.get()),
      deprecated(attributes, "Deprecated"),
      enclosingMethod(attributes, "EnclosingMethod", ownedContext.get()),
      signature(attributes, "Signature", ownedContext.get()),
      sourceDebugExtension(attributes, "SourceDebugExtension", ownedContext.get()),
      sourceFile(attributes, "SourceFile", ownedContext.get()),
      synthetic(attributes, "Synthetic") {
  attributes.endInOrder();
  bind();
}

Class::Class(ClassVersions::Value v, const std::string& n, const ClassModifiers& flags) : Class() {
  version = Version(v);
  modifiers = flags;
  int i = pool.addClass(n);
  nameIndex = static_cast<u2>(i);
  name = classNameAdded(context, i, n);
  markError(i != -1, tooManyEntries("Failed adding Class ", n));
}

void Class::bind() {
  context->setClass(this);
  interfaces.setTypedContext(context);
  fields.setTypedContext(context);
  methods.setTypedContext(context);
}

void Class::extends(const std::string& super) {
  if (super.empty()) {
    superName = InternedName();
    superIndex = 0;
    return;
  }
  int i = pool.addClass(super);
  superIndex = static_cast<u2>(i);
  superName = classNameAdded(context, i, super);
  markError(i != -1, tooManyEntries("Failed adding Class ", super));
}

Interface* Class::implements(const std::string& n) {
  return interfaces.adder(n);
}

bool Class::update() const {
  if (!AttributedType::update()) {
    return false;
  }
  for (auto it = methods.cbegin(); it != methods.cend(); ++it) {
    if (!(*it)->update()) {
      return false;
    }
  }
  for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
    if (!(*it)->update()) {
      return false;
    }
  }
  return true;
}

namespace {
// Records where a read of class bytes stopped, unless a more precise reason
// was recorded already (the first message of a class is the one kept).
bool readFailed(ClassBytesStream& s, const Class& c, size_t start, const char* part) {
  if (!s.error) {
    return false;
  }
  c.markError(false, std::string("Malformed class file: cannot read the ") + part + " at offset " +
                         std::to_string(start) + " (" + std::to_string(s.size()) + " bytes).");
  return true;
}
}  // namespace

ClassBytesStream& operator>>(ClassBytesStream& s, Class& c) {
  // A class read from the whole stream takes the stream's bytes when it is
  // read (see ClassBytesStream::release); raw attributes find their data in
  // the pool's bytes only while the class is read.
  c.pool.willTakeBytesOf(s.getPosition() == 0 ? &s : nullptr);
  struct EndOfRead {
    ConstPool& pool;
    ClassBytesStream& stream;
    ~EndOfRead() { pool.endOfRead(stream); }
  } endOfRead{c.pool, s};
  // The class's memory in one chunk for most classes read and written
  // back: over the JDK image the pool's entries take about three times the
  // class's size and the rest of the model about two (a rewrite about nine
  // more, in a chunk or two of its own).
  c.context->arena.sizeFirstChunk(std::max<size_t>(4096, 6 * s.remaining()));
  u4 magic = 0;
  s >> magic;
  if (!s.error && magic != static_cast<u4>(c.magic)) {
    s.error = true;
  }
  if (readFailed(s, c, 0, "magic number")) {
    return s;
  }
  struct Step {
    const char* part;
    void (*read)(ClassBytesStream&, Class&);
  };
  static const Step steps[] = {
      {"version", [](ClassBytesStream& in, Class& k) { in >> k.version; }},
      {"constant pool", [](ClassBytesStream& in, Class& k) { in >> k.pool; }},
      {"class header",
       [](ClassBytesStream& in, Class& k) { in >> k.modifiers >> k.nameIndex >> k.superIndex; }},
      {"interfaces", [](ClassBytesStream& in, Class& k) { in >> k.interfaces; }},
      {"fields", [](ClassBytesStream& in, Class& k) { in >> k.fields; }},
      {"methods", [](ClassBytesStream& in, Class& k) { in >> k.methods; }},
      {"class attributes", [](ClassBytesStream& in, Class& k) { in >> k.attributes; }},
  };
  for (const Step& step : steps) {
    size_t start = static_cast<size_t>(s.getPosition());
    step.read(s, c);
    if (readFailed(s, c, start, step.part)) {
      return s;
    }
  }
  // The JVM refuses a method whose Code attribute disagrees with its length
  // (or holds a cut code or table); its shape is checked with its method.
  for (auto it = c.methods.cbegin(); it != c.methods.cend(); ++it) {
    const Method& m = **it;
    if (m.code.hasData() && !m.code.isIntact()) {
      s.error = true;
      c.markError(false, "Malformed Code attribute of method " + m.name + m.descriptor +
                             ": its content disagrees with its length.");
      return s;
    }
  }
  // The JVM refuses a class file with bytes after its last attribute; taking
  // it would also make the untouched write differ from the input.
  if (s.remaining() != 0) {
    s.error = true;
    c.markError(false, "Extra bytes at the end of class file: " + std::to_string(s.remaining()) +
                           " after offset " + std::to_string(s.getPosition()) + ".");
    return s;
  }
  c.name = InternedName::stable(className(c.pool, c.nameIndex));
  c.superName = c.superIndex == 0 ? InternedName() : InternedName::stable(className(c.pool, c.superIndex));
  return s;
}

template <typename T>
static void writeList(ClassBytesStream& s, const Array<T>& list) {
  // Slots that invalidate emptied are left out, as attribute tables do.
  u2 count = 0;
  for (auto it = list.cbegin(); it != list.cend(); ++it) {
    count += *it != &T::Invalid ? 1 : 0;
  }
  s << count;
  for (auto it = list.cbegin(); it != list.cend() && !s.error; ++it) {
    if (*it != &T::Invalid) {
      s << **it;
    }
  }
}

namespace {
// Where a member lies as read: its header, its attribute count and its
// attributes one after another, each as it stands, in the class bytes the
// pool keeps (found before its first attribute's data). Null, else (a
// member without attributes has nothing to find it by).
template <typename T>
const unsigned char* memberAsRead(const T& m, const ConstPool& pool, const unsigned char*& end) {
  const Array<Attribute>& raw = m.attributes.rawList;
  if (raw.empty() || !raw[0].info.isView() || raw[0].info.data == nullptr ||
      !pool.keeps(raw[0].info.data - 14, 14)) {
    return nullptr;
  }
  const unsigned char* header = raw[0].info.data - 6;
  const unsigned char* start = header - 8;
  auto u2At = [start](int i) { return static_cast<u2>(start[i] << 8 | start[i + 1]); };
  if (u2At(0) != m.modifiers.value || u2At(2) != m.nameIndex || u2At(4) != m.descriptorIndex ||
      u2At(6) != raw.size()) {
    return nullptr;
  }
  end = m.attributes.endAsRead(header, pool);
  return end != nullptr ? start : nullptr;
}
}  // namespace

// The members still lying where they were read, one after another (most
// of a class written back, rewritten or not), go in one copy.
template <typename T>
static void writeMembers(ClassBytesStream& s, const Array<T>& list, const ConstPool& pool) {
  u2 count = 0;
  for (auto it = list.cbegin(); it != list.cend(); ++it) {
    count += *it != &T::Invalid ? 1 : 0;
  }
  s << count;
  auto it = list.cbegin();
  const auto last = list.cend();
  while (it != last && !s.error) {
    const T* m = *it++;
    if (m == &T::Invalid) {
      continue;
    }
    const unsigned char* runEnd = nullptr;
    const unsigned char* start = memberAsRead(*m, pool, runEnd);
    if (start == nullptr) {
      s << *m;
      continue;
    }
    const unsigned char* next = nullptr;
    while (it != last && (*it == &T::Invalid || memberAsRead(**it, pool, next) == runEnd)) {
      if (*it != &T::Invalid) {
        runEnd = next;
      }
      ++it;
    }
    s.copyBuffer(start, static_cast<unsigned>(runEnd - start));
  }
}

ClassBytesStream& operator<<(ClassBytesStream& s, const Class& c) {
  // Updating adds attribute names and re-encoded values to the pool, so it
  // runs before anything is written; an error recorded by then (a failed
  // pool addition, an unresolvable constant) would leave 0xFFFF indices or
  // a wrong constant in the output.
  if (s.error || !c.update() || c.hadError()) {
    // The parts that refuse name themselves; this covers any that don't.
    c.markError(false, "Cannot write class " + c.name + ": its attributes cannot be updated.");
    s.error = true;
    return s;
  }
  s << static_cast<u4>(c.magic) << c.version << c.pool;
  if (s.error) {
    c.markError(false, "Cannot write class " + c.name + ": its constant pool holds " +
                           std::to_string(c.pool.slotCount()) + " slots, more than 65535.");
    return s;
  }
  s << c.modifiers << c.nameIndex << c.superIndex;
  writeList(s, c.interfaces);
  writeMembers(s, c.fields, c.pool);
  writeMembers(s, c.methods, c.pool);
  s << c.attributes;
  if (s.error) {
    c.markError(false, "Cannot write class " + c.name + ": an attribute cannot be written.");
  }
  return s;
}

}  // namespace RUD
