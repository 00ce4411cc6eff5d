#include "jvm/ClassBytes.h"

#include <cstring>

namespace Zor {

ClassBytes::ClassBytes(Context* ctx, int length, const u8* data, jint* outLength, u8** outData)
    : flags_(0),
      ctx_(ctx),
      length_(length),
      data_(data),
      outLength_(outLength),
      outData_(outData),
      view_(nullptr),
      replaced_(false) {}

ClassBytes::~ClassBytes() {
  delete view_;
}

void ClassBytes::initBytes() {
  if ((flags_ & kViewTried) != 0) return;
  flags_ |= kViewTried;
  const bool fromWritten = !written_.empty();
  const bool fromNative = fromWritten || !native_.empty();
  const int length = fromWritten  ? static_cast<int>(written_.size())
                     : fromNative ? static_cast<int>(native_.size())
                                  : (data_ != nullptr ? length_ : 0);
  const void* source = fromWritten  ? static_cast<const void*>(written_.data())
                       : fromNative ? static_cast<const void*>(native_.data())
                                    : static_cast<const void*>(data_);
  view_ = new Array<Byte>(ctx_, length, true);
  if (*view_ == Null || view_->size() != length ||
      (length > 0 && !view_->copyFrom(static_cast<const jbyte*>(source), length))) {
    delete view_;
    view_ = nullptr;
    return;
  }
  flags_ |= kViewExists;
}

Array<Byte>& ClassBytes::bytes() {
  initBytes();
  return view_ != nullptr ? *view_ : Array<Byte>::invalid;
}

void ClassBytes::initNativeBytes() {
  if (view_ == nullptr) {
    if (!written_.empty()) {
      native_.assign(reinterpret_cast<const char*>(written_.data()), written_.size());
      std::vector<u8>().swap(written_);
    }
    return;
  }
  std::string copy(static_cast<size_t>(view_->size()), '\0');
  if (view_->size() > 0 && !view_->copyTo(reinterpret_cast<jbyte*>(&copy[0]), view_->size())) return;
  native_.swap(copy);
}

std::string& ClassBytes::asString() {
  initNativeBytes();
  return native_;
}

ClassBytes& ClassBytes::operator=(Returnable<Array<Byte>> replacement) {
  if (replacement == Null) return *this;
  if (view_ != nullptr) {
    *view_ = std::move(replacement);
  } else {
    view_ = new Array<Byte>(std::move(replacement), true);
    flags_ |= kViewTried | kViewExists;
  }
  replaced_ = true;
  return *this;
}

void ClassBytes::dropReplacement() {
  flags_ &= ~static_cast<uint64_t>(kViewTried | kViewExists);
  delete view_;
  view_ = nullptr;
  std::vector<u8>().swap(written_);
}

void ClassBytes::setNative(const char* bytes, size_t length) {
  if (length == 0) return;
  dropReplacement();
  native_.assign(bytes, length);
  replaced_ = true;
}

ClassBytes& ClassBytes::operator=(const std::string& replacement) {
  setNative(replacement.data(), replacement.size());
  return *this;
}

ClassBytes& ClassBytes::operator=(const std::vector<u8>& replacement) {
  setNative(reinterpret_cast<const char*>(replacement.data()), replacement.size());
  return *this;
}

ClassBytes& ClassBytes::operator=(std::vector<u8>&& replacement) {
  if (replacement.empty()) return *this;
  dropReplacement();
  native_.clear();
  written_.swap(replacement);
  replaced_ = true;
  return *this;
}

bool ClassBytes::instrument() {
  if (!replaced_) return true;
  replaced_ = false;
  return view_ != nullptr ? instrumentFromBytes() : instrumentFromNativeBytes();
}

JvmtiMemory<ClassBytes::u8> ClassBytes::allocateOutput(int length) {
  jvmtiEnv* jvmti = ctx_ != nullptr ? ctx_->jvmti() : nullptr;
  if (jvmti == nullptr || outData_ == nullptr || outLength_ == nullptr) return {};
  // A replacement committed earlier in the same hook call is superseded.
  if (*outData_ != nullptr) {
    JvmtiMemory<u8>(jvmti, *outData_).reset();
    *outData_ = nullptr;
    *outLength_ = 0;
  }
  JvmtiMemory<u8> buffer;
  if (jvmti->Allocate(length, buffer.out(jvmti)) != JVMTI_ERROR_NONE) return {};
  return buffer;
}

bool ClassBytes::instrumentFromBytes() {
  const int length = view_->size();
  if (length <= 0) return true;
  JvmtiMemory<u8> buffer = allocateOutput(length);
  if (!buffer) return false;
  // Never hand the JVM a buffer of unknown content: the owner gives it back.
  if (!view_->copyTo(reinterpret_cast<jbyte*>(buffer.get()), length)) return false;
  // The JVM frees the new bytes itself.
  *outData_ = buffer.release();
  *outLength_ = length;
  return true;
}

bool ClassBytes::instrumentFromNativeBytes() {
  const bool fromWritten = !written_.empty();
  const size_t size = fromWritten ? written_.size() : native_.size();
  if (size == 0) return true;
  const int length = static_cast<int>(size);
  JvmtiMemory<u8> buffer = allocateOutput(length);
  if (!buffer) return false;
  std::memcpy(buffer.get(), fromWritten ? static_cast<const void*>(written_.data()) : native_.data(), size);
  *outData_ = buffer.release();
  *outLength_ = length;
  return true;
}

}  // namespace Zor
