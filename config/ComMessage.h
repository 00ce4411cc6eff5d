#pragma once

#include <cstdint>
#include <string>
#include <utility>

// ---------------------------------------------------------------------------
// Least form of the collector protocol's request and reply record and of its
// path table: only what the .NET metadata upload needs (the path it posts to
// and the transport result of the reply). Replaced, not wrapped, when the
// collector protocol's own messages land.
// ---------------------------------------------------------------------------

// One request to the collector or its reply.
class ComMessage {
 public:
  using Callback = void (*)(const ComMessage&);

  ComMessage() = default;
  ComMessage(std::string api, std::string filePath, Callback callback)
      : callback_(callback), api_(std::move(api)), filePath_(std::move(filePath)) {}

  Callback callback() const { return callback_; }
  const std::string& api() const { return api_; }
  int32_t size() const { return size_; }
  const std::string& dataPath() const { return dataPath_; }
  const std::string& filePath() const { return filePath_; }
  // The transport result of a reply: 0 on success.
  int32_t error() const { return error_; }
  void setError(int32_t error) { error_ = error; }

 private:
  Callback callback_ = nullptr;
  std::string api_;
  int32_t size_ = 0;
  std::string dataPath_;
  std::string filePath_;
  int32_t error_ = 0;
};

// The collector paths (least form: the one path used so far).
struct CollectorRestApi {
  static const std::string DOTNET_METADATA_FILE;
};
