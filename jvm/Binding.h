#pragma once

// Static bindings of Java classes that native code calls: the class as a
// global reference and one typed wrapper per member, looked up once by name
// and reached afterwards by position. A member that cannot be found still
// takes its position (so later positions never shift) and ends the binding.

#include "jvm/Class.h"
#include "jvm/Field.h"
#include "jvm/Method.h"
#include "jvm/Published.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

namespace Zor {
namespace Classes {

// One member of a binding, in binding order. Methods and fields count their
// positions separately.
struct Member {
  bool field;
  bool isStatic;
  const char* name;
  const char* desc;
};

// Rows of a member table: methods and fields, instance or static.
inline Member method(const char* name, const char* desc) {
  return {false, false, name, desc};
}
inline Member staticMethod(const char* name, const char* desc) {
  return {false, true, name, desc};
}
inline Member field(const char* name, const char* desc) {
  return {true, false, name, desc};
}
inline Member staticField(const char* name, const char* desc) {
  return {true, true, name, desc};
}

// Named rows. A table written as a list of rows
//   #define ROWS(X) X(kGetId, method, "getId", "()J") X(kIdx, field, "idx$", "I") ...
// gives, with ZOR_ROW_INDEXES(ROWS) inside the binding, an enum of method
// positions and one of field positions (counted apart, as bindClass counts
// them) named by each row's first argument, and with ZOR_ROW_MEMBERS(ROWS)
// the member list in the same order. Accessors use the names, so a row
// inserted anywhere moves every later index with it, and a row without a
// name does not compile.
#define ZOR_ROW_M_method(Index) Index,
#define ZOR_ROW_M_staticMethod(Index) Index,
#define ZOR_ROW_M_field(Index)
#define ZOR_ROW_M_staticField(Index)
#define ZOR_ROW_F_method(Index)
#define ZOR_ROW_F_staticMethod(Index)
#define ZOR_ROW_F_field(Index) Index,
#define ZOR_ROW_F_staticField(Index) Index,
#define ZOR_ROW_METHOD_INDEX(Index, Kind, Name, Desc) ZOR_ROW_M_##Kind(Index)
#define ZOR_ROW_FIELD_INDEX(Index, Kind, Name, Desc) ZOR_ROW_F_##Kind(Index)
#define ZOR_ROW_MEMBER(Index, Kind, Name, Desc) ::Zor::Classes::Kind(Name, Desc),

#define ZOR_ROW_INDEXES(Rows)                                         \
  enum MethodIndex : int { Rows(ZOR_ROW_METHOD_INDEX) kMethodCount }; \
  enum FieldIndex : int { Rows(ZOR_ROW_FIELD_INDEX) kFieldCount }

#define ZOR_ROW_MEMBERS(Rows) Rows(ZOR_ROW_MEMBER)

// The wrapper a member is bound with, chosen from its kind and its (return)
// type: typed wrappers for the primitive kinds that callers use, the plain
// object wrappers otherwise.
Method* makeMethodWrapper(Class& cls, const Member& member);
Field* makeFieldWrapper(Class& cls, const Member& member);

// Binds className's members into the vectors; true when the class and every
// member were found. The class keeps no context afterwards.
bool bindClass(Context* ctx, const char* className, const std::vector<Member>& members, Class*& type,
               std::vector<Method*>& methods, std::vector<Field*>& fields);
// Binds the members of a class found already (type, which must carry the
// call's context) the way bindClass does; the contexts are revoked after.
bool bindMembers(Context* ctx, Class& type, const std::vector<Member>& members, std::vector<Method*>& methods,
                 std::vector<Field*>& fields);

// The statics of one binding. Binding supplies className and members().
template <class Binding>
struct ClassBinding {
  static Class* type;
  static std::vector<Method*> methods;
  static std::vector<Field*> fields;
  // Set last, with a release store: a reader whose acquire load sees it true
  // also sees the filled vectors (Java threads read it while the second
  // start-up stage binds).
  static PublishedFlag _initialized;

  // Binds once: later calls answer true and leave the rows where they are
  // (a second bind would append every row again behind the first, and grow
  // the vectors under threads reading them). A failed attempt keeps the
  // rows it reached; a retry drops them first, so positions always count
  // from a fresh binding.
  static bool initialize(Context* ctx) {
    static std::mutex bindLock;
    std::lock_guard<std::mutex> lock(bindLock);
    if (_initialized) return true;
    methods.clear();
    fields.clear();
    bool ok = bindClass(ctx, Binding::className, Binding::members(), type, methods, fields);
    _initialized = ok;
    return ok;
  }
};

template <class B>
Class* ClassBinding<B>::type = nullptr;
template <class B>
std::vector<Method*> ClassBinding<B>::methods;
template <class B>
std::vector<Field*> ClassBinding<B>::fields;
template <class B>
PublishedFlag ClassBinding<B>::_initialized{false};

// Whether the method row at methodIndex (methods counted apart from fields)
// of a member table is a constructor.
inline bool isConstructorRow(const std::vector<Member>& members, int methodIndex) {
  for (const Member& m : members) {
    if (m.field) continue;
    if (methodIndex-- == 0) return std::strcmp(m.name, "<init>") == 0;
  }
  return false;
}

// A new object of Binding's class, made by the constructor row the binding
// names kInit (a binding without that name does not compile), with the
// arguments JNI's NewObject takes; null when the binding is missing or the
// row named kInit is not a constructor.
template <class Binding>
Returnable<::Zor::Object> construct(Context* ctx, ...) {
  if (!Binding::_initialized || ctx == nullptr || ctx->jni() == nullptr ||
      !isConstructorRow(Binding::members(), Binding::kInit))
    return Returnable<::Zor::Object>(ctx, nullptr);
  auto* init = static_cast<InitMethod*>(Binding::methods[Binding::kInit]);
  va_list args;
  va_start(args, ctx);
  jobject made = ctx->jni()->NewObjectV(init->classRef(), init->id(), args);
  va_end(args);
  return Returnable<::Zor::Object>(ctx, made);
}

}  // namespace Classes
}  // namespace Zor
