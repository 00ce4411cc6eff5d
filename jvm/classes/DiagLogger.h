#pragma once

// One verbose-diagnostics entry, built on the stack of the thread that does
// the work: values written with <<, a tab per depth level at each new line,
// and at the end the time it took. The destructor queues the finished entry
// with the application's DiagVerboseLogger. With verbose diagnostics off
// the entry has no stream and every operation does nothing.

#include "jvm/classes/JdkClasses.h"
#include "platform/CollectionIds.h"
#include "platform/ConcurrentSet.h"
#include "protocol/messages/Key.pb.h"

#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace Zor {
class Stack;
}

class DiagLogger {
 public:
  DiagLogger();
  // Takes the stream (owned from now on) and the start in epoch microseconds.
  DiagLogger(long long start, std::stringstream* stream);
  DiagLogger(const DiagLogger&) = delete;
  DiagLogger& operator=(const DiagLogger&) = delete;
  ~DiagLogger();

  void setDepth(unsigned int depth) { depth_ = depth; }
  bool active() const { return stream_ != nullptr; }
  // The text so far (empty without a stream).
  std::string text() const { return stream_ ? stream_->str() : std::string(); }

  template <class T>
  DiagLogger& operator<<(const T& value) {
    if (stream_) {
      writeTabs();
      *stream_ << value;
    }
    atLineStart_ = false;
    return *this;
  }
  // The thread view's accessors write the field's current value.
  template <class F>
  DiagLogger& operator<<(const Zor::Classes::FieldAccessor<F>& accessor) {
    return *this << accessor.get();
  }
  DiagLogger& operator<<(signed char value) { return *this << static_cast<char>(value); }
  DiagLogger& operator<<(std::ostream& (*manipulator)(std::ostream&));
  // The stack's hash; the stack itself goes to the stacks file once.
  DiagLogger& operator<<(Zor::Stack& stack);
  // The throwable's printed stack trace goes to the stacks file once; the
  // entry gets its hash and message when the message is set.
  DiagLogger& operator<<(Zor::Classes::Throwable& throwable);

  // The text of a Java stack: one line per frame, top frame first.
  static std::string stackText(Zor::Stack& stack);

  static ConcurrentSet<long long> _stackHashes;
  static ConcurrentSet<long long> _throwableStackHashes;

 private:
  void writeTabs();
  // Writes straight into the entry: no tabs, line state unchanged.
  void writeDirect(const std::string& text);

  long long start_;
  std::unique_ptr<std::stringstream> stream_;
  unsigned int depth_;
  bool atLineStart_;
};

// The request type's name ("EXCEPTION" ... "LIVE_DBG"); other values write
// nothing. Hit handlers write request types as numbers instead.
DiagLogger& operator<<(DiagLogger& logger, const Key::PRequestType& type);
