#pragma once

#include <fstream>

#include <Poco/FileStream.h>

namespace ZizoDude {

namespace detail {
template <typename T>
bool isOpen(T& stream) {
  return stream.is_open();
}
// Poco's file streams cannot tell; closing a closed one does nothing.
inline bool isOpen(Poco::FileOutputStream&) {
  return true;
}
}  // namespace detail

// Closes a file stream on every exit from a scope that parses or writes a
// file. The stream object itself belongs to the caller.
template <typename T>
class ScopedStream {
 public:
  explicit ScopedStream(T& stream) : stream_(&stream) {}
  ~ScopedStream() {
    try {
      close();
    } catch (...) {
      // A failing close must not escape a destructor; the stream keeps its
      // fail state for whoever looks.
    }
  }
  ScopedStream(const ScopedStream&) = delete;
  ScopedStream& operator=(const ScopedStream&) = delete;

  // Closes the stream when it is open (a failure sets the stream's fail
  // state) and forgets it, so a second close does nothing.
  void close() {
    if (stream_ == nullptr) return;
    T* stream = stream_;
    stream_ = nullptr;
    if (detail::isOpen(*stream)) stream->close();
  }

 private:
  T* stream_;
};

using ScopedInputStream = ScopedStream<std::ifstream>;
using ScopedOutputStream = ScopedStream<std::ofstream>;
using ScopedPocoOutputStream = ScopedStream<Poco::FileOutputStream>;

}  // namespace ZizoDude
