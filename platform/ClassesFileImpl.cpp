#include "platform/ClassesFileImpl.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

namespace ZizoDude {

namespace {

// The spill folder may be shared with other users' processes, and the name is
// predictable (it holds our pid), so the file is never reached through a
// planted symbolic link (O_NOFOLLOW), the write handle only ever creates a new
// file (O_EXCL), and only the owner may read it: class bytes are the
// application's code.
constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC;

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FILE* toStream(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) ::close(fd);
  return stream;
}

FILE* createWriteHandle(const std::string& path) {
  const int flags = O_RDWR | O_CREAT | O_EXCL | kNoFollow;
  int fd = openRetrying(path, flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // The name holds our own pid, so a file already there was left by an
    // earlier process that had the same pid (pids repeat in containers every
    // run): it is nobody's any more. unlink removes a symbolic link itself,
    // never its target, and in a sticky folder fails for another user's entry.
    if (::unlink(path.c_str()) == 0) fd = openRetrying(path, flags, 0600);
  }
  return toStream(fd, "w+b");
}

FILE* openReadHandle(const std::string& path) {
  return toStream(openRetrying(path, O_RDONLY | kNoFollow), "rb");
}

void putInt32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool readInt32(FILE* stream, int32_t& value) {
  unsigned char bytes[4];
  if (std::fread(bytes, 1, 4, stream) != 4) return false;
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  value = static_cast<int32_t>(raw);
  return true;
}

bool writeAll(FILE* stream, const void* data, size_t length) {
  return length == 0 || std::fwrite(data, 1, length, stream) == length;
}

}  // namespace

ClassesFileImpl::ClassesFileImpl() : file_(nullptr), readers_(nullptr), lastReader_(0), unlinked_(false) {}

ClassesFileImpl::~ClassesFileImpl() {
  // The owner closes the handles before it lets go of the object; closing
  // what it forgot keeps a descriptor from leaking with every batch file.
  dropWriteHandle();
  freeReaders();
}

void ClassesFileImpl::dropWriteHandle() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void ClassesFileImpl::freeReaders() {
  if (readers_ == nullptr) return;
  for (int i = 0; i < kReaderCount; ++i) {
    if (readers_[i].handle != nullptr) std::fclose(readers_[i].handle);
  }
  delete[] readers_;
  readers_ = nullptr;
}

bool ClassesFileImpl::init(const std::string& dir, const std::string& pid, const std::string& batch,
                           const std::string& prefix, const std::string& suffix, long long header, int count,
                           bool fastCache) {
  // A new file for this object: the handles of the previous one are finished.
  dropWriteHandle();
  freeReaders();
  lastReader_.store(0);

  const std::string fileName = prefix + "_" + pid + "_" + batch + "_n" + std::to_string(count) + suffix;
  path_ = (std::filesystem::path(dir) / fileName).string();

  file_ = createWriteHandle(path_);
  if (file_ == nullptr) return false;
  if (!openFileReaders()) return false;

  unlinked_ = fastCache;
  if (fastCache && ::unlink(path_.c_str()) != 0) {
    dropWriteHandle();
    return false;
  }

  unsigned char bytes[8];
  const uint64_t value = static_cast<uint64_t>(header);
  putInt32(bytes, static_cast<uint32_t>(value));
  putInt32(bytes + 4, static_cast<uint32_t>(value >> 32));
  if (!writeAll(file_, bytes, sizeof(bytes)) || std::fflush(file_) != 0) {
    dropWriteHandle();
    return false;
  }
  return true;
}

bool ClassesFileImpl::openFileReaders() {
  freeReaders();
  Reader* readers = new Reader[kReaderCount];
  for (int i = 0; i < kReaderCount; ++i) {
    readers[i].handle = nullptr;
    readers[i].state.store(kFree);
  }
  for (int i = 0; i < kReaderCount; ++i) {
    readers[i].handle = openReadHandle(path_);
    if (readers[i].handle == nullptr) {
      for (int j = 0; j < i; ++j) std::fclose(readers[j].handle);
      delete[] readers;
      return false;
    }
  }
  readers_ = readers;
  return true;
}

bool ClassesFileImpl::prepareForWrite() {
  if (file_ == nullptr) return false;
  return ::fseeko(file_, 0, SEEK_END) == 0;
}

long ClassesFileImpl::writeClass(int id, const std::string& name, const signed char* bytes,
                                 unsigned int length) {
  if (file_ == nullptr) return -1;
  // The length fields are signed 32-bit on disk; a record they cannot
  // describe would be read back as garbage, so it is not written at all.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (name.size() > kMax || static_cast<uint64_t>(length) + name.size() + 12 > kMax) return -1;
  if (bytes == nullptr && length > 0) return -1;

  const off_t position = ::ftello(file_);
  if (position < 0) return -1;

  const uint32_t nameLength = static_cast<uint32_t>(name.size());
  unsigned char head[12];
  putInt32(head, nameLength + length + 12);
  putInt32(head + 4, static_cast<uint32_t>(id));
  putInt32(head + 8, nameLength);
  unsigned char classLength[4];
  putInt32(classLength, length);
  if (!writeAll(file_, head, sizeof(head)) || !writeAll(file_, name.data(), name.size()) ||
      !writeAll(file_, classLength, sizeof(classLength)) || !writeAll(file_, bytes, length)) {
    return -1;
  }
  if (std::fflush(file_) != 0) return -1;
  return static_cast<long>(position);
}

int ClassesFileImpl::takeReader() {
  if (readers_ == nullptr) return -1;  // the readers never opened
  int index = (lastReader_.load() + 1) % kReaderCount;
  for (;;) {
    int32_t expected = kFree;
    if (readers_[index].state.compare_exchange_strong(expected, kInUse)) {
      lastReader_.store(index);
      return index;
    }
    if (expected == kClosed) {
      ApplicationServices::logger().warning("WARNING: PCR: readers are unacquirable");
      return -1;
    }
    ::usleep(3000);
    index = (index + 1) % kReaderCount;
  }
}

void ClassesFileImpl::releaseReader(int index) {
  readers_[index].state.store(kFree);
}

int ClassesFileImpl::fillClassBytes(long long offset, signed char* out, int capacity) {
  const int index = takeReader();
  if (index < 0) return -1;
  FILE* stream = readers_[index].handle;

  int result = -1;
  int32_t nameLength = 0;
  int32_t classLength = 0;
  if (offset >= 0 && ::fseeko(stream, static_cast<off_t>(offset) + 8, SEEK_SET) == 0 &&
      readInt32(stream, nameLength) && nameLength >= 0 && ::fseeko(stream, nameLength, SEEK_CUR) == 0 &&
      readInt32(stream, classLength) && classLength >= 0) {
    if (classLength > capacity) {
      result = classLength;
    } else if (out != nullptr || classLength == 0) {
      const size_t read = classLength == 0 ? 0 : std::fread(out, 1, static_cast<size_t>(classLength), stream);
      result = read == static_cast<size_t>(classLength) ? classLength : -1;
    }
  }
  releaseReader(index);
  return result;
}

FILE* ClassesFileImpl::acquireFile() {
  const int index = takeReader();
  return index < 0 ? nullptr : readers_[index].handle;
}

int ClassesFileImpl::readClassLength(long long offset) {
  if (file_ == nullptr || offset < 0) return -1;
  if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
  int32_t length = 0;
  return readInt32(file_, length) ? length : -1;
}

int ClassesFileImpl::readClassBytes(signed char* out, int length) {
  if (out == nullptr || file_ == nullptr || length <= 0) return 0;
  return static_cast<int>(std::fread(out, 1, static_cast<size_t>(length), file_));
}

void ClassesFileImpl::closeFileReaders() {
  if (readers_ == nullptr) return;
  for (int i = 0; i < kReaderCount; ++i) {
    Reader& reader = readers_[i];
    for (;;) {
      int32_t expected = kFree;
      if (reader.state.compare_exchange_strong(expected, kInUse)) break;
      if (expected == kClosed) break;  // closed before
      ::usleep(3000);                  // a read in progress
    }
    reader.state.store(kClosed);
    if (reader.handle != nullptr) {
      std::fclose(reader.handle);
      reader.handle = nullptr;
    }
  }
}

void ClassesFileImpl::closeFile() {
  dropWriteHandle();
}

void ClassesFileImpl::unlink() {
  if (unlinked_) return;
  ::unlink(path_.c_str());
  unlinked_ = true;
}

}  // namespace ZizoDude
