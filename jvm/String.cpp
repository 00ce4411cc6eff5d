/*
 * Keeps a Java string and its native text side by side and converts between them on demand. For
 * each side a settled flag says that the conversion was tried or is not needed, and a valid flag
 * that there is a value, so a failed conversion is not repeated. A separate owner flag decides
 * whether the destructor releases the Java reference.
 */
#include "jvm/String.h"

namespace Zor {

namespace {

// Never deleted, so references handed out stay valid even while the process shuts down.
const std::string& emptyText() {
  static const std::string* empty = new std::string();
  return *empty;
}

// A failed string call can leave an exception pending, and most JNI calls must not be made until
// it is cleared.
void clearPending(JNIEnv* jni) {
  if (jni->ExceptionCheck()) jni->ExceptionClear();
}

}  // namespace

String::String(Context* ctx) : flags_(0), ctx_(ctx), ref_(nullptr) {}

String::String(Context* ctx, const std::string& text)
    : flags_(kOwner | kTextSettled | kTextValid), ctx_(ctx), ref_(nullptr), text_(text) {}

// Null text becomes a valid empty string, not a null one.
String::String(Context* ctx, const char* text)
    : flags_(kOwner | kTextSettled | kTextValid),
      ctx_(ctx),
      ref_(nullptr),
      text_(text != nullptr ? text : "") {}

String::String(Context* ctx, void* jstr)
    : flags_(kOwner | kJavaSettled | (jstr != nullptr ? kJavaValid : 0)),
      ctx_(ctx),
      ref_(static_cast<jstring>(jstr)) {}

String::String(Returnable<String> r) : String(r.context(), static_cast<void*>(r.take())) {}

String::String(const OwnershipPasser<String>& passer)
    : String(passer.context(),
             static_cast<void*>(ContextUtil::addRef(passer.context(), passer.reference()))) {}

// The delegated constructor marks the reference as owned; clearing the flag makes this a borrowed
// view that the destructor leaves alone.
String::String(Castable<String> view) : String(view.context(), static_cast<void*>(view.reference())) {
  flags_ &= static_cast<uint8_t>(~kOwner);
}

String::String(Context* ctx, const Shared<String>& shared)
    : String(ctx, static_cast<void*>(shared.acquire(ctx))) {}

String::~String() {
  releaseOwned();
}

void String::releaseOwned() {
  if ((flags_ & kOwner) != 0 && ref_ != nullptr) ContextUtil::release(ctx_, ref_);
}

// Does nothing until there is settled text to convert. The flag is set before the attempt, so a
// failure is final for this text.
void String::makeJava() {
  if ((flags_ & kJavaSettled) != 0 || (flags_ & kTextSettled) == 0) return;
  flags_ |= kJavaSettled;
  if ((flags_ & kTextValid) == 0 || ctx_ == nullptr || ctx_->jni() == nullptr) return;
  // NewStringUTF reads up to the first NUL: text with an embedded NUL
  // reaches Java cut there.
  ref_ = ctx_->jni()->NewStringUTF(text_.c_str());
  if (ref_ == nullptr)
    clearPending(ctx_->jni());
  else
    flags_ |= kJavaValid;
}

// The characters are copied into text_ because the JVM's buffer has to be given back at once.
void String::readText() {
  if ((flags_ & kTextSettled) != 0) return;
  flags_ |= kTextSettled;
  if (ref_ == nullptr || ctx_ == nullptr || ctx_->jni() == nullptr) return;
  JNIEnv* jni = ctx_->jni();
  const char* chars = jni->GetStringUTFChars(ref_, nullptr);
  if (chars != nullptr) {
    text_ = chars;
    jni->ReleaseStringUTFChars(ref_, chars);
    flags_ |= kTextValid;
  }
  clearPending(jni);
}

const char* String::c_str() {
  readText();
  return (flags_ & kTextValid) != 0 ? text_.c_str() : "";
}

String::operator const std::string&() {
  readText();
  return (flags_ & kTextValid) != 0 ? text_ : emptyText();
}

String::operator void*() {
  makeJava();
  return (flags_ & kJavaValid) != 0 ? ref_ : nullptr;
}

String::operator Objectable() {
  makeJava();
  return Objectable(ctx_, ref_);
}

// Compares the Java side, so a handle with only text creates its Java string here and equals Null
// if that fails.
bool String::operator==(const _::BaseNull&) {
  makeJava();
  return ref_ == nullptr;
}

String& String::operator=(const std::string& text) {
  text_ = text;
  flags_ |= kTextSettled | kTextValid | kOwner;
  return *this;
}

// Text is left unsettled, but with no reference to read from, c_str then gives "".
String& String::operator=(const _::BaseNull&) {
  releaseOwned();
  ref_ = nullptr;
  text_.clear();
  flags_ = static_cast<uint8_t>((flags_ | kJavaSettled | kOwner) & ~(kJavaValid | kTextSettled | kTextValid));
  return *this;
}

String& String::operator=(Returnable<String> r) {
  if (r == Null) return *this;
  // An owned earlier reference has no other owner: release it rather than
  // leave it to pile up in a long native call.
  releaseOwned();
  ref_ = static_cast<jstring>(r.take());
  flags_ |= kJavaSettled | kJavaValid | kOwner;
  return *this;
}

// The reference is borrowed from obj, which must keep it alive while this handle uses it.
String& String::operator=(Object& obj) {
  if (obj == Null) return *this;
  releaseOwned();
  ref_ = static_cast<jstring>(obj.reference());
  flags_ = static_cast<uint8_t>((flags_ | kJavaSettled | kJavaValid) & ~kOwner);
  return *this;
}

// Ownership is dropped so that the destructor does not release the reference before the native's
// caller receives it.
jstring String::makeReturnable() {
  makeJava();
  flags_ &= static_cast<uint8_t>(~kOwner);
  return (flags_ & kJavaValid) != 0 ? ref_ : nullptr;
}

}  // namespace Zor
