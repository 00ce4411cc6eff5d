#include "platform/FileSystemUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

bool FileSystemUtil::canRead(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return false;
  const fs::perms readBits = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  return (status.permissions() & readBits) != fs::perms::none;
}

const std::string& FileSystemUtil::pathSplitter() {
  static const std::string separator(":");
  return separator;
}

const std::string& FileSystemUtil::extendedSeparator() {
  static const std::string separator("/");
  return separator;
}

std::string FileSystemUtil::appendSeparator(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string FileSystemUtil::toLibName(const std::string& name) {
  return "lib" + name + ".so";
}

void FileSystemUtil::toLibNamePossibilities(const std::string& name, std::vector<std::string>& out) {
  out.push_back(toLibName(name));
}

bool FileSystemUtil::writeToDisk(const std::string& path, const unsigned char* data, int length,
                                 bool append) {
  if (length < 0 || (data == nullptr && length > 0)) return false;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return false;
  }
  FILE* file = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (file == nullptr) return false;
  size_t written = length > 0 ? std::fwrite(data, 1, static_cast<size_t>(length), file) : 0;
  bool closed = std::fclose(file) == 0;
  return written == static_cast<size_t>(length) && closed;
}

bool FileSystemUtil::writePrivateFile(const std::string& path, const std::string& text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool written = writeAll(fd, text.data(), text.size());
  // A full disk or a failing network folder can show only at close.
  bool closed = ::close(fd) == 0;
  return written && closed;
}

bool FileSystemUtil::writeAll(int fd, const void* data, size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t count = ::write(fd, next, length);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += count;
    length -= static_cast<size_t>(count);
  }
  return true;
}
