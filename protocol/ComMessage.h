#pragma once

#include <string>

// One request to the collector or one reply from it.
//
// Least form: the value and its accessors only. Building a request from a
// protobuf message, the request and reply files and their clean-up come with
// the collector transport, which replaces this class.
class ComMessage {
 public:
  // Runs on the sender thread with the reply; null means the reply is not
  // handled.
  using Callback = void (*)(const ComMessage& reply);

  ComMessage() = default;

  Callback callback() const { return callback_; }
  const std::string& api() const { return api_; }
  int size() const { return size_; }
  const std::string& dataPath() const { return dataPath_; }
  const std::string& filePath() const { return filePath_; }
  // The transport result of a reply: 0 when the request succeeded.
  int error() const { return error_; }
  void setError(int error) { error_ = error; }

 private:
  Callback callback_ = nullptr;
  std::string api_;
  int size_ = 0;
  std::string dataPath_;
  std::string filePath_;
  int error_ = 0;
};
