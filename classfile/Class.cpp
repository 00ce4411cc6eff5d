#include "classfile/Class.h"

#include "classfile/Messages.h"

namespace RUD {

namespace {
const std::string& className(const ConstPool& pool, u2 index) { return pool.get<ConstantClass>(index).text; }
const std::string& utf8Text(const ConstPool& pool, u2 index) { return pool.get<ConstantUtf8>(index).text; }
}  // namespace

// ---- interfaces ----

Interface Interface::Invalid(nullptr);

Interface::Interface(Context* c, const std::string& n) : Contextable(c), name(n) {
    int i = c->pool().addClass(name);
    classIndex = static_cast<u2>(i);
    markError(i != -1, tooManyEntries("Failed adding Interface ", name));
}

ClassBytesStream& operator>>(ClassBytesStream& s, Interface& i) {
    s >> i.classIndex;
    if (!s.error) {
        i.name = className(i.context->pool(), i.classIndex);
    }
    return s;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const Interface& i) { return s << i.classIndex; }

// ---- fields ----

Field Field::Invalid(nullptr);

Field::Field(Context* c)
    : AttributedType(c),
      deprecated(attributes, "Deprecated"),
      synthetic(attributes, "Synthetic"),
      signature(attributes, "Signature", c),
      constantValue(attributes, c) {}

// A new member's name and descriptor, added in this order.
template <typename Member>
static void addNames(Member& m, const std::string& name, const std::string& descriptor, const char* lead) {
    m.name = name;
    m.descriptor = descriptor;
    int ni = m.context->pool().addUtf8(name);
    int di = m.context->pool().addUtf8(descriptor);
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
    s >> m.modifiers >> m.nameIndex >> m.descriptorIndex >> m.attributes;
    if (!s.error) {
        const ConstPool& pool = m.context->pool();
        m.name = utf8Text(pool, m.nameIndex);
        m.descriptor = utf8Text(pool, m.descriptorIndex);
    }
    return s;
}

template <typename Member>
static ClassBytesStream& writeMember(ClassBytesStream& s, const Member& m) {
    return s << m.modifiers << m.nameIndex << m.descriptorIndex << m.attributes;
}

ClassBytesStream& operator>>(ClassBytesStream& s, Field& f) { return readMember(s, f); }
ClassBytesStream& operator<<(ClassBytesStream& s, const Field& f) { return writeMember(s, f); }

// ---- methods ----

Method Method::Invalid(nullptr);

Method::Method(Context* c)
    : AttributedType(c),
      deprecated(attributes, "Deprecated"),
      synthetic(attributes, "Synthetic"),
      signature(attributes, "Signature", c),
      exceptions(attributes, "Exceptions", c),
      code(attributes, "Code", c) {
    bind();
}

Method::Method(Context* c, const std::string& n, const std::string& d, const MethodModifiers& flags) : Method(c) {
    modifiers = flags;
    addNames(*this, n, d, "Failed adding Method  ");
}

void Method::bind() {
    exceptions.setTypedContext(context);
    code->setMethod(this);
}

ClassBytesStream& operator>>(ClassBytesStream& s, Method& m) { return readMember(s, m); }
ClassBytesStream& operator<<(ClassBytesStream& s, const Method& m) { return writeMember(s, m); }

// ---- classes ----

Class::Class()
    : AttributedType(ownedContext.get()),
      pool(ownedContext.get()),
      interfaces(ownedContext.get()),
      fields(ownedContext.get()),
      methods(ownedContext.get()),
      deprecated(attributes, "Deprecated"),
      sourceFile(attributes, "SourceFile", ownedContext.get()),
      synthetic(attributes, "Synthetic"),
      signature(attributes, "Signature", ownedContext.get()),
      enclosingMethod(attributes, "EnclosingMethod", ownedContext.get()),
      sourceDebugExtension(attributes, "SourceDebugExtension", ownedContext.get()) {
    bind();
}

Class::Class(ClassVersions::Value v, const std::string& n, const ClassModifiers& flags) : Class() {
    version = Version(v);
    modifiers = flags;
    name = n;
    int i = pool.addClass(name);
    nameIndex = static_cast<u2>(i);
    markError(i != -1, tooManyEntries("Failed adding Class ", name));
}

void Class::bind() {
    context->setClass(this);
    interfaces.setTypedContext(context);
    fields.setTypedContext(context);
    methods.setTypedContext(context);
}

void Class::extends(const std::string& super) {
    superName = super;
    if (super.empty()) {
        superIndex = 0;
        return;
    }
    int i = pool.addClass(super);
    superIndex = static_cast<u2>(i);
    markError(i != -1, tooManyEntries("Failed adding Class ", super));
}

Interface* Class::implements(const std::string& n) { return interfaces.adder(n); }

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

ClassBytesStream& operator>>(ClassBytesStream& s, Class& c) {
    u4 magic = 0;
    s >> magic;
    if (!s.error && magic != static_cast<u4>(c.magic)) {
        s.error = true;
    }
    if (s.error) {
        return s;
    }
    s >> c.version >> c.pool >> c.modifiers >> c.nameIndex >> c.superIndex;
    s >> c.interfaces >> c.fields >> c.methods >> c.attributes;
    if (s.error) {
        return s;
    }
    c.name = className(c.pool, c.nameIndex);
    c.superName = c.superIndex == 0 ? std::string() : className(c.pool, c.superIndex);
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

ClassBytesStream& operator<<(ClassBytesStream& s, const Class& c) {
    // Updating adds attribute names and re-encoded values to the pool, so it
    // runs before anything is written; an error recorded by then (a failed
    // pool addition, an unresolvable constant) would leave 0xFFFF indices or
    // a wrong constant in the output.
    if (s.error || !c.update() || c.hadError()) {
        s.error = true;
        return s;
    }
    s << static_cast<u4>(c.magic) << c.version << c.pool;
    s << c.modifiers << c.nameIndex << c.superIndex;
    writeList(s, c.interfaces);
    writeList(s, c.fields);
    writeList(s, c.methods);
    s << c.attributes;
    return s;
}

}  // namespace RUD
