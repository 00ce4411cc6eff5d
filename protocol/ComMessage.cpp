#include "protocol/ComMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/FileSystemUtil.h"
#include "platform/ProcessImpl.h"
#include "platform/UserLogger.h"

const char* const ComMessage::INVALID_PATH = "INVALID";

namespace {

std::atomic<int> messageFileCounter{0};

const char kMessageFilePrefix[] = "kavrin.quenta.";
const char kMessageFileSuffix[] = ".msg";

// The message files this process made and has not removed. Leaked: the
// sender thread may still be ending while the process exits.
struct MessageFiles {
  std::mutex lock;
  std::unordered_set<std::string> live;
  bool closed = false;
};

MessageFiles& messageFiles() {
  static MessageFiles& files = *new MessageFiles;
  return files;
}

int removeTrackedFiles(bool forGood) {
  MessageFiles& files = messageFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  files.closed = files.closed || forGood;
  int removed = 0;
  for (const std::string& name : files.live) removed += ::unlink(name.c_str()) == 0 ? 1 : 0;
  files.live.clear();
  return removed;
}

// The sender thread may still run while the process exits: no file is made
// after this.
void removeFilesAtExit() {
  removeTrackedFiles(true);
}

// Records a file about to be made, before it exists: a clean-up of this
// process's id (MessageFolder) passes over every tracked name, and must
// never see a file of this process that is not tracked yet. False (the
// file is not made) once the files were removed for good.
bool trackFile(const std::string& name) {
  static std::once_flag atExit;
  // A process that ends without VM death (a dormant agent, a test) removes
  // its files all the same.
  std::call_once(atExit, [] { std::atexit(&removeFilesAtExit); });
  MessageFiles& files = messageFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  if (files.closed) return false;
  files.live.insert(name);
  return true;
}

// Whether the file just made under a tracked name is still tracked: the
// files may have been removed between the name's tracking and the file's
// making, and then it goes too.
bool keptAfterMaking(const std::string& name) {
  MessageFiles& files = messageFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  if (files.live.count(name) != 0) return true;
  ::unlink(name.c_str());
  return false;
}

// A tracked name whose file was not made after all.
void untrackFile(const std::string& name) {
  MessageFiles& files = messageFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  files.live.erase(name);
}

void removeFile(const std::string& name) {
  // Removed before it is forgotten: while tracked, no clean-up takes it
  // for another process's file.
  ::unlink(name.c_str());
  untrackFile(name);
}

// The temporary folder: the first of TMPDIR, TMP, TEMP and TEMPDIR that is
// set, else "/tmp"; "" when it is no folder, with `reason` (optional) saying
// why.
std::string temporaryFolder(std::string* reason = nullptr) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) {
    if (reason != nullptr) *reason = error.message();
    return std::string();
  }
  return folder.string();
}

// The folder that lookup looks at, whether or not it is one (libstdc++'s
// order): what a fault names.
std::string namedTemporaryFolder() {
  for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = ::secure_getenv(variable)) return value;
  }
  return "/tmp";
}

// The next message file name in `folder`.
std::string nextFileName(const std::string& folder) {
  const int number = messageFileCounter.fetch_add(1) + 1;
  std::string name = kMessageFilePrefix + std::to_string(ZizoDude::ProcessImpl::id()) + "." +
                     std::to_string(number) + kMessageFileSuffix;
  return (std::filesystem::path(folder) / name).string();
}

// What was wrong with the folder the first time a body could not go there.
// Leaked, like the table of files.
struct FolderFault {
  std::mutex lock;
  std::string text;
};

FolderFault& folderFaultState() {
  static FolderFault& fault = *new FolderFault;
  return fault;
}

// Tells once, on the console and in the agent log, that the folder takes no
// message file and why: without it the person sees only what follows (a
// registration that waits, or no trace at all), never its cause.
void noteFolderFault(const std::string& folder, const std::string& reason) {
  FolderFault& fault = folderFaultState();
  const std::string text = folder + ": " + reason;
  {
    std::lock_guard<std::mutex> guard(fault.lock);
    if (!fault.text.empty()) return;
    fault.text = text;
  }
  const std::string line =
      "Cannot write message files in the temporary folder " + text +
      ". Requests to the collector are kept in memory instead; hits not sent yet when the "
      "JVM is killed are lost.";
  ApplicationServices::logger().warning("ComMessage: " + line);
  UserLogger::warn(line);
}

// A taken name is logged once: a stale file of an earlier process with the
// same id is common, a run of them is someone's doing.
void noteTakenName(const std::string& name) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  ApplicationServices::logger().information("ComMessage: " + name +
                                            " is taken by a file this process did not make; the next numbers "
                                            "are tried");
}

// Why no file was made.
struct NoFile {
  // The files were removed for good (the process is exiting): nothing is
  // kept, in a file or in memory.
  bool closed = false;
  std::string folder;
  std::string reason;
};

// Makes a message file under the next free name. `make` tries one name: 0
// when it made the file there, else the errno (EEXIST: the name is taken,
// and the next one is tried). The name made, or "" with `failure` filled.
std::string makeUnderFreshName(const std::function<int(const std::string& name)>& make, NoFile& failure) {
  std::string reason;
  const std::string folder = temporaryFolder(&reason);
  if (folder.empty()) {
    failure.folder = namedTemporaryFolder();
    failure.reason = reason;
    return std::string();
  }
  for (int attempt = 0; attempt < ComMessage::NAME_ATTEMPTS; ++attempt) {
    const std::string name = nextFileName(folder);
    if (!trackFile(name)) {
      failure.closed = true;
      return std::string();
    }
    const int error = make(name);
    if (error == 0) {
      if (keptAfterMaking(name)) return name;
      failure.closed = true;
      return std::string();
    }
    untrackFile(name);
    if (error != EEXIST) {
      failure.folder = folder;
      failure.reason = std::generic_category().message(error);
      return std::string();
    }
    noteTakenName(name);
  }
  failure.folder = folder;
  failure.reason = std::to_string(ComMessage::NAME_ATTEMPTS) +
                   " message file names in a row are taken by files this process did not make";
  return std::string();
}

// The first `size` bytes of a file of this process.
bool readPrefix(const std::string& path, off_t size, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(static_cast<size_t>(size));
  off_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, &out[static_cast<size_t>(at)], static_cast<size_t>(size - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
  ::close(fd);
  return at == size;
}

// The digits of text from `at` to `end`, with an optional leading '-'.
bool decimal(const std::string& text, size_t at, size_t end, bool sign) {
  if (sign && at < end && text[at] == '-') ++at;
  if (at >= end || end - at > 10) return false;
  for (size_t i = at; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

long pidOfMessageFile(const std::string& name) {
  const size_t prefix = sizeof kMessageFilePrefix - 1;
  const size_t suffix = sizeof kMessageFileSuffix - 1;
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kMessageFilePrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kMessageFileSuffix) != 0) {
    return -1;
  }
  const size_t dot = name.find('.', prefix);
  const size_t end = name.size() - suffix;
  // The file number counts from 1 and wraps to negative numbers after 2^31.
  if (dot == std::string::npos || dot >= end || !decimal(name, prefix, dot, false) ||
      !decimal(name, dot + 1, end, true)) {
    return -1;
  }
  const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? pid : -1;
}

// Renames `from` to `to` unless `to` exists (errno EEXIST then). A file
// system without the no-replace rename gets a link and an unlink, which
// refuse an existing name the same way.
bool moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

ComMessage ComMessage::emptyBody(const std::string& path, Callback callback) {
  ComMessage message;
  message.api_ = path;
  message.callback_ = std::move(callback);
  return message;
}

ComMessage ComMessage::fromProto(const google::protobuf::Message& message, const std::string& path,
                                 Callback callback) {
  return fromProtoWithFile(message, "", path, std::move(callback));
}

ComMessage ComMessage::fromProtoWithFile(const google::protobuf::Message& message,
                                         const std::string& filePath, const std::string& path,
                                         Callback callback) {
  ComMessage result;
  const int size = static_cast<int>(message.ByteSizeLong());
  if (size > 0) {
    NoFile failure;
    result.dataPath_ = makeUnderFreshName(
        [&message](const std::string& name) {
          errno = 0;
          if (ProtoPersistence<google::protobuf::Message>::persistNew(name, message, false)) return 0;
          return errno != 0 ? errno : EIO;
        },
        failure);
    if (result.dataPath_.empty()) {
      if (failure.closed) return ComMessage();
      noteFolderFault(failure.folder, failure.reason);
      result.memory_ = std::make_shared<std::string>();
      (void)message.SerializePartialToString(result.memory_.get());
    }
  }
  result.size_ = size;
  result.api_ = path;
  result.filePath_ = filePath;
  result.callback_ = std::move(callback);
  return result;
}

std::string ComMessage::generateTempMessagePath() {
  const std::string folder = temporaryFolder();
  if (folder.empty()) return std::string();
  return nextFileName(folder);
}

void ComMessage::write(const char* data, size_t length) {
  if (memory_) {
    memory_->append(data, length);
    return;
  }
  if (dataPath_ == INVALID_PATH) return;
  if (dataPath_.empty()) {
    // The first chunk goes with the file's making: a file the folder takes
    // but whose bytes it does not (a full file system) is no file made.
    NoFile failure;
    dataPath_ = makeUnderFreshName(
        [data, length](const std::string& name) {
          const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (fd < 0) return errno;
          int error = FileSystemUtil::writeAll(fd, data, length) ? 0 : errno;
          if (::close(fd) != 0 && error == 0) error = errno;
          if (error != 0) ::unlink(name.c_str());
          return error;
        },
        failure);
    if (!dataPath_.empty()) return;
    if (failure.closed) {
      // The files were removed for good (the process is exiting): a late
      // reply is not stored.
      dataPath_ = INVALID_PATH;
      return;
    }
    noteFolderFault(failure.folder, failure.reason);
    memory_ = std::make_shared<std::string>(data, length);
    return;
  }
  // Our own file, created at the first chunk: no O_CREAT, so a file
  // removed meanwhile is not made again under a name someone else may
  // have taken.
  const int fd = ::open(dataPath_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  struct stat before {};
  const bool sized = fd >= 0 && ::fstat(fd, &before) == 0;
  const bool written = sized && FileSystemUtil::writeAll(fd, data, length);
  const int error = written ? 0 : errno;
  if (fd >= 0) ::close(fd);
  if (written) return;
  std::string kept;
  if (sized && readPrefix(dataPath_, before.st_size, kept)) {
    // The folder took the file and not these bytes: the reply goes on in
    // memory from what the file held before them.
    noteFolderFault(std::filesystem::path(dataPath_).parent_path().string(),
                    std::generic_category().message(error));
    removeFile(dataPath_);
    dataPath_.clear();
    memory_ = std::make_shared<std::string>(std::move(kept));
    memory_->append(data, length);
    return;
  }
  // A reply with a gap in it would parse as a different message.
  removeFile(dataPath_);
  dataPath_ = INVALID_PATH;
  ApplicationServices::logger().error("ComMessage: Failed to write proto to disk");
}

void ComMessage::cleanup() const {
  // The marker is not a file of ours; removing it would delete a file named
  // "INVALID" in the JVM's working folder.
  if (dataPath_.empty() || dataPath_ == INVALID_PATH) return;
  removeFile(dataPath_);
}

bool ComMessage::parseBody(google::protobuf::Message& message) const {
  message.Clear();
  if (memory_) return message.ParsePartialFromString(*memory_);
  if (dataPath_.empty()) return true;
  if (dataPath_ == INVALID_PATH) return false;
  std::ifstream in(dataPath_, std::ios::in | std::ios::binary);
  return in.is_open() && message.ParsePartialFromIstream(&in);
}

int ComMessage::removeAllFiles() {
  return removeTrackedFiles(false);
}

int ComMessage::liveFiles() {
  MessageFiles& files = messageFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  return static_cast<int>(files.live.size());
}

bool ComMessage::tracked(const std::string& path) {
  MessageFiles& files = messageFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  return files.live.count(path) != 0;
}

std::string ComMessage::folder() {
  return temporaryFolder();
}

const std::string& ComMessage::memoryBody() const {
  static const std::string& none = *new std::string;
  return memory_ ? *memory_ : none;
}

std::string ComMessage::folderFault() {
  FolderFault& fault = folderFaultState();
  std::lock_guard<std::mutex> guard(fault.lock);
  return fault.text;
}

void ComMessage::forgetFolderFaultForTests() {
  FolderFault& fault = folderFaultState();
  std::lock_guard<std::mutex> guard(fault.lock);
  fault.text.clear();
}

long ComMessage::pidOfFileName(const std::string& name) {
  return pidOfMessageFile(name);
}

ComMessage ComMessage::adoptFile(const std::string& file, const std::string& path, Callback callback,
                                 Retainer* retainer) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > INT_MAX)
    return ComMessage();
  NoFile failure;
  const std::string name = makeUnderFreshName(
      [&file](const std::string& to) { return moveWithoutReplacing(file, to) ? 0 : errno; }, failure);
  if (name.empty()) return ComMessage();
  ComMessage result;
  result.dataPath_ = name;
  result.size_ = static_cast<int>(info.st_size);
  result.api_ = path;
  result.callback_ = std::move(callback);
  result.retainer_ = retainer;
  return result;
}
