// The local-variable table of a Zor::Method and the method's own frame
// index in the frame-id registry.

#include "jvm/Class.h"
#include "jvm/DebugUtil.h"
#include "jvm/Loader.h"
#include "jvm/Local.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"

#include <new>
#include <string>
#include <utility>

namespace Zor {

namespace {

void deallocateStrings(jvmtiEnv* jvmti, char* name, char* signature, char* generic) {
  deallocateEach(jvmti, {name, signature, generic});
}

}  // namespace

Local::~Local() {
  if (owns_ && entry_ != nullptr && ctx_ != nullptr)
    deallocateStrings(ctx_->jvmti(), entry_->name, entry_->signature, entry_->genericSignature);
}

LocalTable& Method::locals() {
  if ((flags_ & kLocalsTried) == 0) {
    flags_ |= kLocalsTried;
    jvmtiEnv* env = jvmti();
    if (id_ == nullptr || env == nullptr) return LocalTable::invalid;
    jint count = 0;
    JvmtiMemory<jvmtiLocalVariableEntry> table;
    jvmtiError err = env->GetLocalVariableTable(id_, &count, table.out(env));
    ctx_->setErrorCode(err);
    if (err != JVMTI_ERROR_NONE) {
      VM::Instance::inst()->zorError(
          "Unable to get local variable table of method: " + DebugUtil::methodDebugName(*this) +
              ". Error Code: " + std::to_string(err),
          false);
      // Naming the method asked the JVM again: the table's error stays the last.
      ctx_->setErrorCode(err);
      return LocalTable::invalid;
    }
    if (count < 0) count = 0;
    LocalVariableEntry* entries = new (std::nothrow) LocalVariableEntry[count];
    if (entries == nullptr) {
      // Out of memory: everything JVMTI handed over goes back at once.
      for (jint i = 0; i < count; ++i)
        deallocateStrings(env, table[i].name, table[i].signature, table[i].generic_signature);
      return LocalTable::invalid;
    }
    for (jint i = 0; i < count; ++i) {
      const jvmtiLocalVariableEntry& from = table[i];
      entries[i] = LocalVariableEntry{from.start_location,    from.length, from.name, from.signature,
                                      from.generic_signature, from.slot,   from.slot};
    }
    localsBuffer_ = std::move(table);
    locals_ = new (std::nothrow) LocalTable(entries, count, this);
    if (locals_ == nullptr) {
      purge(this, entries, count);
      return LocalTable::invalid;
    }
    flags_ |= kLocalsValid;
  }
  return (flags_ & kLocalsValid) != 0 ? *locals_ : LocalTable::invalid;
}

void Method::purge(Method* owner, LocalVariableEntry* entries, int count) {
  jvmtiEnv* env = owner != nullptr ? owner->jvmti() : nullptr;
  // A handle kept beyond its call has no context any more; JVMTI memory may
  // go back through any environment.
  if (env == nullptr) env = VM::Instance::inst()->jvmti();
  for (int i = 0; i < count; ++i)
    deallocateStrings(env, entries[i].name, entries[i].signature, entries[i].genericSignature);
  if (owner != nullptr) owner->localsBuffer_.reset();
  delete[] entries;
}

void Method::createAt(Method* owner, void* place, int, LocalVariableEntry* entry) {
  // Without an owner the table is the invalid one: the handle of no entry.
  new (place) Local(owner != nullptr ? owner->context() : nullptr, owner != nullptr ? entry : nullptr, false);
}

void Method::releaseLocals() {
  delete locals_;
  locals_ = nullptr;
}

bool Method::shouldHaveLocals(int code, bool converted) {
  return converted ? (code < 13 || code > 16) : (code < 201 || code > 204);
}

int Method::frameIndex() {
  VM::Instance* vm = VM::Instance::inst();
  if (!vm->experimentalMode()) return -1;
  const char* methodName = name();
  const char* descriptor = desc();
  if (methodName == nullptr || descriptor == nullptr) return -1;
  Class& cls = declaringClass();
  if (cls == Null) return -1;
  const std::string& className = cls.internalName();
  if (className.empty()) return -1;
  int loaderId = vm->loaderId(cls.loader());
  return frameIndexForKey(convertToFrameIndexKey(loaderId, className + "." + methodName + descriptor));
}

bool Method::hasValidFrame() {
  int index = frameIndex();
  return index >= 0 && localsErrorCode(index) == 0;
}

}  // namespace Zor
