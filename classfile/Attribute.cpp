#include "classfile/Attribute.h"

#include <algorithm>
#include <cstring>

#include "classfile/Class.h"
#include "classfile/InternedName.h"
#include "classfile/Messages.h"

namespace RUD {

namespace {
// Without loading the entry: the text is copied once, into the attribute.
std::string_view utf8Text(Context* c, u2 index) {
  return c->pool().utf8View(index);
}
}  // namespace

// ---- raw attributes ----

Attribute Attribute::Invalid(nullptr);

Attribute::Attribute(Context* c, const std::string& n) : Contextable(c) {
  int i = c->pool().addUtf8(n);
  nameIndex = static_cast<u2>(i);
  name = i != -1 ? c->pool().utf8View(i) : InternedName::intern(c, n).view();
  markError(i != -1, tooManyEntries("Failed adding Attribute's name: ", n));
}

void Attribute::setBuffer(const ClassBytesStream& s) {
  info.set(s.data(), static_cast<unsigned>(s.size()));
}

ClassBytesStream& operator>>(ClassBytesStream& s, Attribute& a) {
  u4 length = 0;
  // Every attribute of every member read: the name index and the length
  // are taken at once when the stream holds both, and the stream is moved
  // once, past the data.
  const size_t start = static_cast<size_t>(s.getPosition());
  size_t at = start + 6;
  if (!s.error && at <= s.size()) {
    const unsigned char* p = s.data() + start;
    a.nameIndex = static_cast<u2>(p[0] << 8 | p[1]);
    length = static_cast<u4>(p[2]) << 24 | static_cast<u4>(p[3]) << 16 | static_cast<u4>(p[4]) << 8 | p[5];
  } else {
    s >> a.nameIndex >> length;
    if (s.error) {
      return s;
    }
    at = static_cast<size_t>(s.getPosition());
  }
  ConstPool* pool = a.context != nullptr && a.context->klass != nullptr ? &a.context->pool() : nullptr;
  // A class being read keeps a copy of its bytes: the data stays there.
  const unsigned char* kept =
      pool != nullptr && length <= s.size() - at ? pool->sourceAt(s, at, length) : nullptr;
  // An attribute inside another one (a Code's tables) refers to the data
  // where the outer attribute's own data lives, when that is the class's bytes.
  if (kept == nullptr) {
    kept = s.originAt(at, length);
  }
  if (kept != nullptr) {
    a.info.view(kept, length);
    s.seekTo(static_cast<int>(at + length));
  } else {
    s.seekTo(static_cast<int>(at - 4));
    s >> a.info;
  }
  if (!s.error) {
    a.name = pool != nullptr ? pool->utf8View(a.nameIndex) : utf8Text(a.context, a.nameIndex);
  }
  return s;
}

// Only bytes of the class the pool keeps are compared.
bool Attribute::liesAt(const unsigned char* header, const ConstPool& pool) const {
  return info.isView() && info.data == header + 6 && pool.keeps(header, 6) &&
         (static_cast<u2>(header[0] << 8 | header[1])) == nameIndex &&
         (static_cast<u4>(header[2]) << 24 | static_cast<u4>(header[3]) << 16 |
          static_cast<u4>(header[4]) << 8 | header[5]) == info.length;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const Attribute& a) {
  return s << a.nameIndex << a.info;
}

// ---- tables ----

void AttributeViews::insertMoving(size_t at, SpecializedAttribute* view) {
  if (items == inlined && count < INLINE) {
    for (size_t i = count; i > at; --i) {
      inlined[i] = inlined[i - 1];
    }
    inlined[at] = view;
    ++count;
    return;
  }
  if (items == inlined) {
    spilled.assign(inlined, inlined + count);
  }
  spilled.insert(spilled.begin() + static_cast<std::ptrdiff_t>(at), view);
  items = spilled.data();
  ++count;
}

Attributes::~Attributes() = default;

namespace {
// The byte-wise order of two view names: negative, zero or positive. A view
// is registered for every member read; the names are short literals, most
// of them different in their first byte, and the rest (the debug tables of
// every code) share long prefixes: compared eight bytes at a time, with no
// call.
inline int nameOrder(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 0 && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // As big-endian numbers, the first differing byte decides.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
#endif
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
}  // namespace

void Attributes::place(SpecializedAttribute* view) {
  const std::string_view name = view->getName();
  SpecializedAttribute** views = registry.begin();
  size_t at = registry.size();
  // Owners register their views in name order, mostly: the usual case is
  // an append after one comparison. Otherwise the place is found walking
  // back; a later view of a name takes the earlier one's place.
  while (at > 0) {
    const int order = nameOrder(views[at - 1]->getName(), name);
    if (order < 0) {
      break;
    }
    if (order == 0) {
      views[at - 1] = view;
      return;
    }
    --at;
  }
  registry.insert(at, view);
}

namespace {
// Whether two view names are the same text. Every raw attribute of every
// member read is looked up among its owner's views, most of them by a name
// of the same length as another view's ("Signature" and "Synthetic"):
// compared a word at a time, with no call.
inline bool sameName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) {
    return false;
  }
  const char* x = a.data();
  const char* y = b.data();
  auto word8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto word4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    // Whole words, the last one overlapping the one before when n is not
    // a multiple of eight.
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word8(x + i) != word8(y + i)) {
        return false;
      }
    }
    return word8(x + n - 8) == word8(y + n - 8);
  }
  if (n >= 4) {
    return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}
}  // namespace

SpecializedAttribute* Attributes::find(std::string_view name) const {
  for (SpecializedAttribute* e : registry) {
    if (sameName(e->getName(), name)) {
      return e;
    }
  }
  return nullptr;
}

const unsigned char* Attributes::endAsRead(const unsigned char* header, const ConstPool& pool) const {
  const unsigned char* end = header;
  for (auto it = rawList.cbegin(); it != rawList.cend(); ++it) {
    if (!(*it)->liesAt(end, pool)) {
      return nullptr;
    }
    end = (*it)->info.data + (*it)->info.length;
  }
  return end;
}

void Attributes::registerSpecialAttributes() {
  int position = 0;
  for (const Attribute* raw : rawList) {
    if (SpecializedAttribute* view = find(raw->name)) {
      view->applyIndex(position);
    }
    ++position;
  }
}

void Attributes::forceLoad() const {
  for (SpecializedAttribute* e : registry) {
    e->load();
  }
}

bool Attributes::update() const {
  for (SpecializedAttribute* e : registry) {
    if (e->isLoaded() && !e->update()) {
      return false;
    }
  }
  rawList.compact();
  return true;
}

namespace {
// The raw attributes of one table (every member read, every code parsed).
// One whose data lies in the class bytes the pool keeps, or in the outer
// attribute's data there, is taken from its header where it lies, with no
// call, the stream moved once past the run; any other goes through the
// attribute's own read, which copies what it cannot view.
void readRawAttributes(ClassBytesStream& s, Array<Attribute>& list) {
  u2 count = 0;
  s >> count;
  if (s.error) {
    return;
  }
  list.reserve(count);
  list.prepareRead(count, s.remaining());
  Context* c = list.getTypedContext();
  const ConstPool* pool = c != nullptr && c->klass != nullptr ? &c->klass->pool : nullptr;
  const unsigned char* bytes = s.data();
  const size_t size = s.size();
  size_t at = static_cast<size_t>(s.getPosition());
  for (unsigned i = 0; i < count; ++i) {
    Attribute* item = list.makeRead(c);
    if (pool != nullptr && size - at >= 6) {
      const unsigned char* p = bytes + at;
      const u4 length =
          static_cast<u4>(p[2]) << 24 | static_cast<u4>(p[3]) << 16 | static_cast<u4>(p[4]) << 8 | p[5];
      const unsigned char* kept = nullptr;
      if (length <= size - at - 6) {
        kept = pool->sourceAt(s, at + 6, length);
        if (kept == nullptr) {
          kept = s.originAt(at + 6, length);
        }
      }
      if (kept != nullptr) {
        item->nameIndex = static_cast<u2>(p[0] << 8 | p[1]);
        item->info.view(kept, length);
        item->name = pool->utf8View(item->nameIndex);
        at += 6 + static_cast<size_t>(length);
        list.push(item);
        continue;
      }
    }
    s.seekTo(static_cast<int>(at));
    s >> *item;
    if (s.error) {
      list.discard(item);
      return;
    }
    list.push(item);
    at = static_cast<size_t>(s.getPosition());
  }
  s.seekTo(static_cast<int>(at));
}
}  // namespace

ClassBytesStream& operator>>(ClassBytesStream& s, Attributes& a) {
  readRawAttributes(s, a.rawList);
  if (!s.error) {
    a.registerSpecialAttributes();
  }
  return s;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const Attributes& a) {
  s << a.rawList.size();
  const Context* c = a.rawList.context;
  const ConstPool* pool = c != nullptr && c->klass != nullptr ? &c->klass->pool : nullptr;
  auto it = a.rawList.cbegin();
  const auto end = a.rawList.cend();
  while (it != end && !s.error) {
    const Attribute& first = **it;
    ++it;
    s << first.nameIndex << first.info.length;
    if (first.info.data == nullptr) {
      continue;
    }
    // The attributes after it that still lie where they were read, one
    // after another (most of an untouched or rewritten class), go with its
    // data in one copy.
    const unsigned char* runEnd = first.info.data + first.info.length;
    if (first.info.isView() && pool != nullptr) {
      while (it != end && (*it)->liesAt(runEnd, *pool)) {
        runEnd = (*it)->info.data + (*it)->info.length;
        ++it;
      }
    }
    s.copyBuffer(first.info.data, static_cast<unsigned>(runEnd - first.info.data));
  }
  return s;
}

// ---- views ----

void SpecializedAttribute::applyIndex(int position) {
  indices.push_back(position);
  indexApplied();
}

bool SpecializedAttribute::loadRaw() const {
  loaded = true;
  for (int position : indices) {
    const Attribute& raw = (*rawList)[static_cast<unsigned>(position)];
    // Read where the data lies. A view's data is the class's bytes, which
    // live as long as the class: nested attributes refer to theirs there.
    // Data of the attribute's own may be replaced later: they copy theirs.
    ClassBytesStream s(readOver, raw.info.data, raw.info.length);
    if (!raw.info.isView()) {
      s.origin = nullptr;
    }
    read(s);
    if (s.error) {
      return false;
    }
  }
  return true;
}

Attribute* SpecializedAttribute::add() const {
  loaded = true;
  indices.push_back(rawList->size());
  return rawList->adder(name.str());
}

void SpecializedAttribute::innerInvalidate() const {
  for (int position : indices) {
    rawList->invalidate(static_cast<unsigned>(position));
  }
  indices.clear();
}

bool SpecializedAttribute::update() const {
  if (!loaded || !hasData()) {
    return true;
  }
  if (indices.size() > 1) {
    innerInvalidate();
  }
  if (indices.empty()) {
    add();
  }
  // Sized by the write that fills it: a view found as it was read (a code
  // rewritten without change, most of them) writes nothing, and room made
  // for it was an allocation per code.
  const Attribute& current = (*rawList)[static_cast<unsigned>(indices.front())];
  ScratchStream scratch(rawList->context, 0);
  ClassBytesStream& s = *scratch;
  const bool written = writeIfChanged(s, current.info);
  if (s.error) {
    return false;
  }
  unsigned target = static_cast<unsigned>(indices.front());
  if (target >= rawList->size() || rawList->isPlaceholder(target)) {
    return false;
  }
  if (!written) {
    return true;
  }
  // Most re-encodings (a code rewritten without change, its tables) come
  // out as read: the data stays where it is, a view of the class's bytes
  // most often, and is neither copied nor reallocated.
  const Buffer& data = (*rawList)[target].info;
  if (data.length == s.bytes.size() &&
      (data.length == 0 || std::memcmp(data.data, s.bytes.data(), data.length) == 0)) {
    return true;
  }
  (*rawList)[target].setBuffer(s);
  return true;
}

TypedAttribute<bool>& TypedAttribute<bool>::operator=(bool v) {
  if (!indices.empty() != v) {
    invalidate();
    if (v) {
      add();
    }
  }
  return *this;
}

TypedAttribute<std::string>& TypedAttribute<std::string>::operator=(const std::string& s) {
  loaded = true;
  value = s;
  if (!s.empty()) {
    add();
  } else {
    invalidate();
  }
  return *this;
}

TypedAttribute<std::string>::operator const std::string&() const {
  load();
  return value;
}

void TypedAttribute<std::string>::read(ClassBytesStream& s) const {
  u2 index = 0;
  s >> index;
  value = utf8Text(context, index);
}

void TypedAttribute<std::string>::write(ClassBytesStream& s) const {
  s << static_cast<u2>(context->pool().addUtf8(value));
}

// The attribute (and its name) comes before the constant it names.
void TypedAttribute<ConstantValue>::prepare() {
  loaded = true;
  if (!hasData()) {
    add();
  }
}

void TypedAttribute<ConstantValue>::assign(int index) {
  value.valueIndex = static_cast<u2>(index);
}

TypedAttribute<ConstantValue>& TypedAttribute<ConstantValue>::operator=(const std::string& v) {
  prepare();
  assign(pool().addString(v));
  return *this;
}

TypedAttribute<ConstantValue>& TypedAttribute<ConstantValue>::operator=(const Java::Int& v) {
  prepare();
  assign(pool().addInteger(v.value));
  return *this;
}

TypedAttribute<ConstantValue>& TypedAttribute<ConstantValue>::operator=(const Java::Long& v) {
  prepare();
  assign(pool().addLong(v.value));
  return *this;
}

TypedAttribute<ConstantValue>& TypedAttribute<ConstantValue>::operator=(const Java::Float& v) {
  prepare();
  assign(pool().addFloat(v.value));
  return *this;
}

TypedAttribute<ConstantValue>& TypedAttribute<ConstantValue>::operator=(const Java::Double& v) {
  prepare();
  assign(pool().addDouble(v.value));
  return *this;
}

void TypedAttribute<ConstantValue>::read(ClassBytesStream& s) const {
  u2 index = 0;
  s >> index;
  if (index != 0) {
    value.valueIndex = index;
  }
}

void TypedAttribute<ConstantValue>::write(ClassBytesStream& s) const {
  s << value.valueIndex;
}

void TypedAttribute<EnclosingMethod>::read(ClassBytesStream& s) const {
  u2 classIndex = 0;
  u2 methodIndex = 0;
  s >> classIndex >> methodIndex;
  ConstPool& pool = value.context->pool();
  value.className = pool.get<ConstantClass>(classIndex).text;
  if (methodIndex == 0) {
    value.methodName.clear();
    value.methodDescriptor.clear();
  } else {
    const ConstantNameAndType& nat = pool.get<ConstantNameAndType>(methodIndex);
    value.methodName = nat.name;
    value.methodDescriptor = nat.descriptor;
  }
}

void TypedAttribute<EnclosingMethod>::write(ClassBytesStream& s) const {
  ConstPool& pool = value.context->pool();
  int classIndex = pool.addClass(value.className);
  int methodIndex = 0;
  if (!value.methodName.empty() && !value.methodDescriptor.empty()) {
    methodIndex = pool.addNameAndType(value.methodName, value.methodDescriptor);
  }
  s << static_cast<u2>(classIndex) << static_cast<u2>(methodIndex);
}

void TypedAttribute<SourceDebugExtension>::read(ClassBytesStream& s) const {
  s >> value.debugExtension;
}

void TypedAttribute<SourceDebugExtension>::write(ClassBytesStream& s) const {
  s << value.debugExtension;
}

// ---- exceptions ----

Exception Exception::Invalid(nullptr);

Exception::Exception(Context* c, const std::string& n) : Contextable(c) {
  int i = c->pool().addClass(n);
  classIndex = static_cast<u2>(i);
  name = classNameAdded(c, i, n);
  markError(i != -1, tooManyEntries("Failed adding Exception's name: ", n));
}

ClassBytesStream& operator>>(ClassBytesStream& s, Exception& e) {
  s >> e.classIndex;
  if (!s.error) {
    e.name = InternedName::stable(e.context->pool().get<ConstantClass>(e.classIndex).text);
  }
  return s;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const Exception& e) {
  return s << e.classIndex;
}

Exception& TypedAttribute<Array<Exception>>::operator[](int i) const {
  load();
  return i < 0 ? Exception::Invalid : array[static_cast<unsigned>(i)];
}

u2 TypedAttribute<Array<Exception>>::size() const {
  load();
  return array.size();
}
bool TypedAttribute<Array<Exception>>::empty() const {
  load();
  return array.empty();
}
Array<Exception>::Iterator TypedAttribute<Array<Exception>>::begin() {
  load();
  return array.begin();
}
Array<Exception>::Iterator TypedAttribute<Array<Exception>>::end() {
  load();
  return array.end();
}
Array<Exception>::ConstIterator TypedAttribute<Array<Exception>>::cbegin() const {
  load();
  return array.cbegin();
}
Array<Exception>::ConstIterator TypedAttribute<Array<Exception>>::cend() const {
  load();
  return array.cend();
}

void TypedAttribute<Array<Exception>>::clear() {
  load();
  invalidate();
  array.clear();
}

Array<Exception>& TypedAttribute<Array<Exception>>::preAddition() {
  load();
  if (!hasData()) {
    add();
  }
  return array;
}

void TypedAttribute<Array<Exception>>::read(ClassBytesStream& s) const {
  s >> array;
}

void TypedAttribute<Array<Exception>>::write(ClassBytesStream& s) const {
  s << array.size();
  for (auto it = array.cbegin(); it != array.cend(); ++it) {
    s << **it;
  }
}

bool TypedAttribute<Array<Exception>>::hasData() const {
  if (!indices.empty()) {
    return true;
  }
  load();
  return !array.empty();
}

}  // namespace RUD
