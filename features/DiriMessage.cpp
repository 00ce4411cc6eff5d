#include "features/DiriMessage.h"

#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/Field.h"
#include "jvm/Method.h"

namespace {

constexpr const char* kStringType = "Ljava/lang/String;";

}  // namespace

DiriMessage::DiriMessage(Zor::Object& event) : event_(event), message_(event.context()) {
  if (event_ == Zor::Null || event_.context() == nullptr) return;
  if (eventIsString()) {
    // A second handle on the caller's reference: never released here.
    message_ = event_;
    found_ = true;
    return;
  }
  Zor::Class& cls = event_.type();
  if (cls == Zor::Null) {
    Zor::ContextState::clearError(event_.context());
    return;
  }
  found_ = initializeFromStringField(cls, "message") || initializeFromStringField(cls, "msg") ||
           initializeFromToStringMethod(cls);
}

bool DiriMessage::eventIsString() {
  // String is final: the event's own class says it.
  Zor::Class& cls = event_.type();
  if (cls == Zor::Null) {
    Zor::ContextState::clearError(event_.context());
    return false;
  }
  return cls.internalName() == "java/lang/String";
}

const char* DiriMessage::message() {
  return found_ ? message_.c_str() : "";
}

bool DiriMessage::initializeFromStringField(Zor::Class& cls, const std::string& name) {
  // The look-up finds inherited fields too, and leaves nothing pending when
  // there is none.
  Zor::Field field = cls.field(name, kStringType);
  if (field == Zor::Null) return false;
  jobject value = Zor::ObjectFieldUtil::get(event_, field.id());
  if (value == nullptr) {
    Zor::ContextState::clearError(event_.context());
    return false;
  }
  message_ = Zor::Returnable<Zor::String>(event_.context(), value);
  return true;
}

bool DiriMessage::initializeFromToStringMethod(Zor::Class& cls) {
  Zor::Method found = cls.method("toString", "()Ljava/lang/String;");
  if (found == Zor::Null) return false;
  // A method looked up on a class answers that class as its own: the JVM
  // tells the class that declares the body the call would run.
  Zor::Method method(event_.context(), found.id());
  Zor::Class& declaring = method.declaringClass();
  if (declaring == Zor::Null || declaring.internalName() == "java/lang/Object") {
    Zor::ContextState::clearError(event_.context());
    return false;
  }
  Zor::MemberTypeMethod<Zor::String> call(method);
  Zor::String text(call(event_, nullptr));
  if (Zor::ContextState::clearError(event_.context()) || text == Zor::Null) return false;
  // The reference moves from the call's handle to the message's.
  jstring reference = text.makeReturnable();
  if (reference == nullptr) return false;
  message_ = Zor::Returnable<Zor::String>(event_.context(), reference);
  return true;
}

bool DiriMessage::updateMessage(Zor::String& text) {
  if (event_ == Zor::Null || eventIsString()) return false;
  Zor::Class& cls = event_.type();
  if (cls == Zor::Null) {
    Zor::ContextState::clearError(event_.context());
    return false;
  }
  return updateStringField(cls, "message", text) || updateStringField(cls, "msg", text);
}

bool DiriMessage::updateStringField(Zor::Class& cls, const std::string& name, Zor::String& text) {
  Zor::Field field = cls.field(name, kStringType);
  if (field == Zor::Null) return false;
  Zor::ObjectFieldUtil::set(event_, field.id(), static_cast<jobject>(static_cast<void*>(text)));
  return !Zor::ContextState::clearError(event_.context());
}
