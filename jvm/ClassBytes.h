#pragma once

// Minimal class-bytes handle until the full one lands: a view of the bytes a
// class-file load hook received and of its two out-parameters. With no
// replacement set, instrument() leaves the class untouched.

#include "jvm/Context.h"

namespace Zor {

class ClassBytes {
 public:
  ClassBytes(Context* ctx, jint length, const unsigned char* data, jint* newLength, unsigned char** newData)
      : ctx_(ctx), length_(length), data_(data), newLength_(newLength), newData_(newData) {}
  ClassBytes(const ClassBytes&) = delete;
  ClassBytes& operator=(const ClassBytes&) = delete;

  int length() const { return length_; }
  const unsigned char* data() const { return data_; }
  // Commits replacement bytes to the JVM; true when there was nothing to do.
  bool instrument() { return true; }

 private:
  Context* ctx_;
  jint length_;
  const unsigned char* data_;
  jint* newLength_;
  unsigned char** newData_;
};

}  // namespace Zor
