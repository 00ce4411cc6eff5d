#include "protocol/ComMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/FileSystemUtil.h"
#include "platform/ProcessImpl.h"

const char* const ComMessage::INVALID_PATH = "INVALID";

namespace {

std::atomic<int> messageFileCounter{0};

// Process ids are reused, and a process that ended in the middle of a send
// leaves its files behind: a later process with the same id finds some of
// its names taken. Such a name is left alone and the next number is tried,
// a bounded number of times.
constexpr int NAME_ATTEMPTS = 16;

bool nameTaken(const std::string& name) {
  struct stat info {};
  return ::lstat(name.c_str(), &info) == 0;
}

}  // namespace

ComMessage ComMessage::emptyBody(const std::string& path, Callback callback) {
  ComMessage message;
  message.api_ = path;
  message.callback_ = callback;
  return message;
}

ComMessage ComMessage::fromProto(const google::protobuf::Message& message, const std::string& path,
                                 Callback callback) {
  return fromProtoWithFile(message, "", path, callback);
}

ComMessage ComMessage::fromProtoWithFile(const google::protobuf::Message& message,
                                         const std::string& filePath, const std::string& path,
                                         Callback callback) {
  ComMessage result;
  const int size = static_cast<int>(message.ByteSizeLong());
  if (size > 0) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS && result.dataPath_.empty(); ++attempt) {
      std::string name = generateTempMessagePath();
      if (name.empty()) return ComMessage();
      if (ProtoPersistence<google::protobuf::Message>::persistNew(name, message, false)) {
        result.dataPath_ = name;
      } else if (!nameTaken(name)) {
        return ComMessage();
      }
    }
    if (result.dataPath_.empty()) return ComMessage();
  }
  result.size_ = size;
  result.api_ = path;
  result.filePath_ = filePath;
  result.callback_ = callback;
  return result;
}

std::string ComMessage::generateTempMessagePath() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error || folder.empty()) return std::string();
  const int number = messageFileCounter.fetch_add(1) + 1;
  std::string name =
      "kavrin.quenta." + std::to_string(ZizoDude::ProcessImpl::id()) + "." + std::to_string(number) + ".msg";
  return (folder / name).string();
}

void ComMessage::write(const char* data, size_t length) {
  int fd = -1;
  if (dataPath_.empty()) {
    std::string name;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; ++attempt) {
      name = generateTempMessagePath();
      if (name.empty()) break;
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && !nameTaken(name)) break;
    }
    if (fd < 0) {
      // Never keep a name we did not create: cleanup() would remove a
      // stranger's file.
      dataPath_ = INVALID_PATH;
      ApplicationServices::logger().error("ComMessage: Failed to write proto to disk");
      return;
    }
    dataPath_ = name;
  } else if (dataPath_ == INVALID_PATH) {
    return;
  } else {
    // Our own file, created at the first chunk: no O_CREAT, so a file
    // removed meanwhile is not made again under a name someone else may
    // have taken.
    fd = ::open(dataPath_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  bool written = fd >= 0 && FileSystemUtil::writeAll(fd, data, length);
  if (fd >= 0) ::close(fd);
  if (!written) {
    // A reply with a gap in it would parse as a different message.
    ::unlink(dataPath_.c_str());
    dataPath_ = INVALID_PATH;
    ApplicationServices::logger().error("ComMessage: Failed to write proto to disk");
  }
}

void ComMessage::cleanup() const {
  // The marker is not a file of ours; removing it would delete a file named
  // "INVALID" in the JVM's working folder.
  if (dataPath_.empty() || dataPath_ == INVALID_PATH) return;
  ::unlink(dataPath_.c_str());
}
