#pragma once

#include <memory>
#include <string>

#include "classfile/Array.h"
#include "classfile/Attribute.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/Code.h"
#include "classfile/ConstPool.h"
#include "classfile/Context.h"
#include "classfile/InternedName.h"

namespace RUD {

struct ClassModifiers : UField<u2> {
  ClassModifiers() = default;
  ClassModifiers(u2 v) : UField<u2>(v) {}
  static constexpr u2 Public = 0x0001;
  static constexpr u2 Private = 0x0002;
  static constexpr u2 Protected = 0x0004;
  static constexpr u2 Static = 0x0008;
  static constexpr u2 Final = 0x0010;
  static constexpr u2 Super = 0x0020;
  static constexpr u2 Interface = 0x0200;
  static constexpr u2 Abstract = 0x0400;
  static constexpr u2 Synthetic = 0x1000;
  static constexpr u2 Annotation = 0x2000;
  static constexpr u2 Enum = 0x4000;
  static constexpr u2 Module = 0x8000;
};

struct FieldModifiers : UField<u2> {
  FieldModifiers() = default;
  FieldModifiers(u2 v) : UField<u2>(v) {}
  static constexpr u2 Public = 0x0001;
  static constexpr u2 Private = 0x0002;
  static constexpr u2 Protected = 0x0004;
  static constexpr u2 Static = 0x0008;
  static constexpr u2 Final = 0x0010;
  static constexpr u2 Volatile = 0x0040;
  static constexpr u2 Transient = 0x0080;
  static constexpr u2 Synthetic = 0x1000;
  static constexpr u2 Enum = 0x4000;
};

struct MethodModifiers : UField<u2> {
  MethodModifiers() = default;
  MethodModifiers(u2 v) : UField<u2>(v) {}
  static constexpr u2 Public = 0x0001;
  static constexpr u2 Private = 0x0002;
  static constexpr u2 Protected = 0x0004;
  static constexpr u2 Static = 0x0008;
  static constexpr u2 Final = 0x0010;
  static constexpr u2 Synchronized = 0x0020;
  static constexpr u2 Bridge = 0x0040;
  static constexpr u2 Varargs = 0x0080;
  static constexpr u2 Native = 0x0100;
  static constexpr u2 Abstract = 0x0400;
  static constexpr u2 Strict = 0x0800;
  static constexpr u2 Synthetic = 0x1000;
};

class Interface : public Contextable {
 public:
  explicit Interface(Context* c) : Contextable(c) {}
  Interface(Context* c, const std::string& name);

  static Interface Invalid;

  // A view of the pool's text (see Method).
  InternedName name;
  u2 classIndex = 0;
};

ClassBytesStream& operator>>(ClassBytesStream& s, Interface& i);
ClassBytesStream& operator<<(ClassBytesStream& s, const Interface& i);

class Field : public AttributedType {
 public:
  explicit Field(Context* c);
  Field(Context* c, const std::string& name, const std::string& descriptor, const FieldModifiers& flags);

  static Field Invalid;

  FieldModifiers modifiers{0xFFFF};
  // Views of the pool's texts (see Method).
  InternedName name;
  InternedName descriptor;
  // The views in byte-wise order of their names, the order the attribute
  // table keeps them in: each registers by an append, unchecked (see
  // Attributes::InOrder), so this order must stay.
  TypedAttribute<ConstantValue> constantValue;
  TypedAttribute<bool> deprecated;
  TypedAttribute<std::string> signature;
  TypedAttribute<bool> synthetic;
  u2 nameIndex = 0;
  u2 descriptorIndex = 0;
};

ClassBytesStream& operator>>(ClassBytesStream& s, Field& f);
ClassBytesStream& operator<<(ClassBytesStream& s, const Field& f);

class Method : public AttributedType {
 public:
  explicit Method(Context* c);
  Method(Context* c, const std::string& name, const std::string& descriptor, const MethodModifiers& flags);

  static Method Invalid;

  MethodModifiers modifiers{0xFFFF};
  // Views of the pool's texts as read or added: a copy of each was the most
  // frequent allocation of a class load. A changed name is set to a literal
  // or to InternedName::intern(context, text), never to a temporary's text.
  // Only nameIndex and descriptorIndex are written.
  InternedName name;
  InternedName descriptor;
  // The views in byte-wise order of their names (see Field).
  TypedAttribute<Code> code;
  TypedAttribute<bool> deprecated;
  TypedAttribute<Array<Exception>> exceptions;
  TypedAttribute<std::string> signature;
  TypedAttribute<bool> synthetic;
  u2 nameIndex = 0;
  u2 descriptorIndex = 0;

 private:
  void bind();
};

ClassBytesStream& operator>>(ClassBytesStream& s, Method& m);
ClassBytesStream& operator<<(ClassBytesStream& s, const Method& m);

namespace detail {
// Holds the class's context so that it is made before, and deleted after,
// everything in the class that refers to it.
struct ContextOwner {
  std::unique_ptr<Context> ownedContext{new Context()};
};
}  // namespace detail

// One class file: read from a stream, or created from a version, a name and
// flags, then written to a stream once.
class Class : private detail::ContextOwner, public AttributedType {
 public:
  Class();
  Class(ClassVersions::Value v, const std::string& name, const ClassModifiers& flags);
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  void extends(const std::string& superName);
  Interface* implements(const std::string& name);
  bool update() const;

  ContantUField<u4, 0xCAFEBABE> magic;
  Version version;
  ConstPool pool;
  ClassModifiers modifiers{0xFFFF};
  // Views of the pool's texts (see Method); superName is empty for a class
  // without a super class.
  InternedName name;
  InternedName superName;
  Array<Interface> interfaces;
  Array<Field> fields;
  Array<Method> methods;
  // The views in byte-wise order of their names (see Field).
  TypedAttribute<bool> deprecated;
  TypedAttribute<EnclosingMethod> enclosingMethod;
  TypedAttribute<std::string> signature;
  TypedAttribute<SourceDebugExtension> sourceDebugExtension;
  TypedAttribute<std::string> sourceFile;
  TypedAttribute<bool> synthetic;
  u2 nameIndex = 0;
  u2 superIndex = 0;

 private:
  void bind();
};

// Read from the start of s, the class takes over the stream's bytes (s is
// empty after, its error flag kept); read from a later position, it copies
// what it keeps.
ClassBytesStream& operator>>(ClassBytesStream& s, Class& c);
// Writes nothing, and leaves the stream in error, when an attribute cannot be
// re-encoded or the class recorded an error: a broken class is never written.
ClassBytesStream& operator<<(ClassBytesStream& s, const Class& c);

}  // namespace RUD
