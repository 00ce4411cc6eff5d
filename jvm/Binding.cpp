/*
 * Turns a table of member descriptions into typed wrappers for one Java class. bindClass() creates
 * the class handle and bindMembers() walks the table, choosing each wrapper by kind and type
 * letter and stopping at the first member not found. The lookups need the caller's context, which
 * is revoked from the class and all wrappers at the end, whether or not binding succeeded.
 */
#include "jvm/Binding.h"

#include "jvm/ContextState.h"

#include <cstring>
#include <string>

namespace Zor {
namespace Classes {

namespace {

// The type a method returns or a field holds: its descriptor's kind letter.
char typeLetter(const Member& member) {
  const char* desc = member.desc;
  if (!member.field) {
    // For "(JZ)V" this yields V; a field's "[I" yields '[', which falls to the default wrappers.
    const char* close = std::strchr(desc, ')');
    desc = close != nullptr ? close + 1 : desc;
  }
  return *desc;
}

}  // namespace

Method* makeMethodWrapper(Class& cls, const Member& m) {
  // Tested before the type letter: a constructor's descriptor ends in V and would otherwise get a
  // void wrapper, while construct() casts its row to InitMethod.
  if (std::strcmp(m.name, "<init>") == 0) return new InitMethod(cls, m.name, m.desc);
  const char type = typeLetter(m);
  if (m.isStatic) {
    switch (type) {
      case 'V':
        return new StaticVoidMethod(cls, m.name, m.desc);
      case 'Z':
        return new StaticBooleanMethod(cls, m.name, m.desc);
      case 'I':
        return new StaticIntMethod(cls, m.name, m.desc);
      case 'J':
        return new StaticLongMethod(cls, m.name, m.desc);
      default:
        return new StaticObjectMethod(cls, m.name, m.desc);
    }
  }
  switch (type) {
    case 'V':
      return new MemberVoidMethod(cls, m.name, m.desc);
    case 'Z':
      return new MemberBooleanMethod(cls, m.name, m.desc);
    case 'I':
      return new MemberIntMethod(cls, m.name, m.desc);
    case 'J':
      return new MemberLongMethod(cls, m.name, m.desc);
    case 'D':
      return new MemberDoubleMethod(cls, m.name, m.desc);
    default:
      return new MemberObjectMethod(cls, m.name, m.desc);
  }
}

Field* makeFieldWrapper(Class& cls, const Member& m) {
  const char type = typeLetter(m);
  if (m.isStatic) {
    switch (type) {
      case 'Z':
        return new StaticBooleanField(cls, m.name, m.desc);
      case 'I':
        return new StaticIntField(cls, m.name, m.desc);
      case 'J':
        return new StaticLongField(cls, m.name, m.desc);
      default:
        return new Field(cls, m.name, m.desc, true);
    }
  }
  switch (type) {
    case 'Z':
      return new MemberBooleanField(cls, m.name, m.desc);
    case 'B':
      return new MemberByteField(cls, m.name, m.desc);
    case 'I':
      return new MemberIntField(cls, m.name, m.desc);
    case 'J':
      return new MemberLongField(cls, m.name, m.desc);
    default:
      return new Field(cls, m.name, m.desc, false);
  }
}

bool bindClass(Context* ctx, const char* className, const std::vector<Member>& members, Class*& type,
               std::vector<Method*>& methods, std::vector<Field*>& fields) {
  // Never freed: bindings live as long as the process.
  type = new Class(ctx, std::string(className), true);
  return bindMembers(ctx, *type, members, methods, fields);
}

bool bindMembers(Context* ctx, Class& type, const std::vector<Member>& members, std::vector<Method*>& methods,
                 std::vector<Field*>& fields) {
  // Without the class no row is tried. If the third of five methods is missing, the vector ends
  // with three entries, the last one Null, and the result is false.
  bool ok = type != Null;
  for (size_t i = 0; ok && i < members.size(); ++i) {
    const Member& m = members[i];
    // Appended before the test, so a missing member keeps its position.
    if (m.field) {
      fields.push_back(makeFieldWrapper(type, m));
      ok = *fields.back() != Null;
      // Raw offsets are learnt now, while the binding's context lives.
      if (ok && !m.isStatic) fields.back()->offset();
    } else {
      methods.push_back(makeMethodWrapper(type, m));
      ok = *methods.back() != Null;
    }
  }
  // A failed lookup can leave an error behind, which must not reach the caller's next JNI call.
  ContextState::clearError(ctx);
  // The statics keep no pointer to the context of this call.
  for (Field* f : fields) f->revokeContext();
  for (Method* m : methods) m->revokeContext();
  type.revokeContext();
  return ok;
}

}  // namespace Classes
}  // namespace Zor
