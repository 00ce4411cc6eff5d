#pragma once

// The five Java arrays into which the Java side renders one thread's ring
// (CH.r): per position the provider (byte[]), time stamp (long[]), level
// (int[]), message (String[]) and logger name (String[]). Made anew for
// every hit, as local references of the hit's native frame: they live only
// while fill() runs on that thread, and the handles delete them when it
// returns (also on an exception).

#include <memory>

#include "jvm/Array.h"

namespace Zor {
class Context;
}
struct LocalZozezuzRenderedArrays;

class ZozezuzRenderedArrays {
 public:
  explicit ZozezuzRenderedArrays(Zor::Context* ctx);
  ~ZozezuzRenderedArrays();
  ZozezuzRenderedArrays(const ZozezuzRenderedArrays&) = delete;
  ZozezuzRenderedArrays& operator=(const ZozezuzRenderedArrays&) = delete;

  // Creates the five arrays of count elements, once; a second call repeats
  // the first one's answer. False when String is not bound or an array
  // could not be made.
  bool init(int count);
  // -1 not yet made; -2 making them started or failed; else their length.
  int size() const { return size_; }

  jbyteArray providers() const;
  jlongArray timestamps() const;
  jintArray levels() const;
  jobjectArray messages() const;
  jobjectArray loggerNames() const;

  // Copies what the arrays hold now into view, with the ring's next-write
  // position; false (view left as it was) when a read failed.
  bool copyTo(LocalZozezuzRenderedArrays& view, int index) const;

 private:
  Zor::Context* ctx_;
  int size_ = -1;
  std::unique_ptr<Zor::Array<Zor::Byte>> providers_;
  std::unique_ptr<Zor::Array<Zor::Long>> timestamps_;
  std::unique_ptr<Zor::Array<Zor::Int>> levels_;
  std::unique_ptr<Zor::ObjectArray> messages_;
  std::unique_ptr<Zor::ObjectArray> loggerNames_;
};
