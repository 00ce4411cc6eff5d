#pragma once

#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "protocol/ProtoPersistence.h"

// One request to the collector or one reply from it. A value type: it is
// copied into and out of the sender queue, and copies name the same files.
//
// A request's body is the serialised protobuf request in a file of its own
// in the temporary folder, written by the producing thread before the message
// is queued; the sender removes it after the send attempt. A reply's body is
// written chunk by chunk into a file of the same kind and removed after its
// handler ran.
//
// The file names are predictable ("kavrin.quenta.<pid>.<n>.msg" in a folder
// every local user can write to), so every file is created exclusively,
// private to this user, and never through a symbolic link: another user can
// neither read a hit body nor plant a reply. A name that is taken (a stale
// file of an earlier process with the same id, or a planted one) is left
// alone and the next number is tried, up to NAME_ATTEMPTS names per message;
// the counter moves past every name tried, so each taken name costs one try
// in the process's life.
//
// A body the folder does not take (the folder is missing or refuses this
// user, the file system is full, a long run of names is taken) is kept in
// memory instead, so the message still goes: the registration above all,
// without which nothing else is sent. The first such failure is told once,
// on the console and in the agent log, with the folder and the system's
// reason. Every later message tries the folder again. A body in memory dies
// with the process: a killed JVM leaves no file of it for a later one.
//
// Request and reply bodies are application data (hit texts, class and method
// names). The files made and not yet removed are tracked process-wide; what
// is still there when the VM dies (removeAllFiles) or the process exits is
// removed, and no file is made after the exit's removal. A process that
// ended without that (killed) leaves its files behind: MessageFolder sends
// its retained requests again from a later process, or removes them.
class ComMessage {
 public:
  // Runs on the sender thread with the reply; empty means the reply is not
  // handled. A handler that needs its owner captures it (a poll's reply
  // goes to the poller that asked).
  using Callback = std::function<void(const ComMessage& reply)>;

  // Keeps the requests the sender could not deliver, to send them again
  // later. The sender calls one of these, once, for a request that has one
  // and was not delivered.
  class Retainer {
   public:
    virtual ~Retainer() = default;
    // Not delivered: the connection was down, the transfer failed or timed
    // out, or the collector answered 5xx. The body file stays; it is the
    // retainer's from now on (to send again or to remove).
    virtual void takeBack(const ComMessage& request) = 0;
    // Refused for good: the collector answered 4xx. The sender removes the
    // body file after this call.
    virtual void refused(const ComMessage& request, int httpStatus) = 0;
    // Taken by the collector. The sender removes the body file after this
    // call.
    virtual void delivered(const ComMessage& request) {}
    // Whether a request of this retainer is worth a transfer now; false
    // (say, the collector just failed one of them) gives it back at once,
    // untried: each try could wait out a connection time-out, and every
    // message behind it with it.
    virtual bool tryNow() const { return true; }
  };

  // The data path of a reply whose bytes could not be stored.
  static const char* const INVALID_PATH;
  // Names tried for one message file before its body is kept in memory. A
  // refused exclusive open costs about 2.5 us (ext4, measured here): a run
  // of taken names as long as this holds a message up about 2.5 ms.
  static constexpr int NAME_ATTEMPTS = 1024;

  ComMessage() = default;

  // A message for `path` without a body.
  static ComMessage emptyBody(const std::string& path, Callback callback);
  // A message whose body is `message`, serialised into a new temporary file,
  // or kept in memory when no file can be made or written there. The empty
  // message (no path, no body, no handler) only once the process's files
  // were removed for good (it is exiting).
  static ComMessage fromProto(const google::protobuf::Message& message, const std::string& path,
                              Callback callback);
  // The same with an extra file uploaded beside the body (a multipart
  // request); the extra file belongs to the caller and is never removed here.
  static ComMessage fromProtoWithFile(const google::protobuf::Message& message, const std::string& filePath,
                                      const std::string& path, Callback callback);

  // A fresh name "kavrin.quenta.<pid>.<n>.msg" in the temporary folder, or ""
  // when the folder cannot be determined. The folder is the first of the
  // environment variables TMPDIR, TMP, TEMP and TEMPDIR that is set, else
  // "/tmp"; it must be an existing folder. <n> counts from 1, process-wide,
  // shared by requests and replies.
  static std::string generateTempMessagePath();

  // Appends one chunk of reply bytes to this message's body file, creating
  // the file at the first chunk. A reply the folder does not take is kept in
  // memory (what its file held so far with it). One that cannot be stored
  // at all gets the data path INVALID_PATH and logs "ComMessage: Failed to
  // write proto to disk" once; its later chunks are dropped.
  void write(const char* data, size_t length);

  // Removes the body file, if any. The extra upload file is not touched.
  void cleanup() const;

  // Whether the body is held in memory (no file: dataPath() is empty).
  bool inMemory() const { return memory_ != nullptr; }
  // The body held in memory; empty when there is none.
  const std::string& memoryBody() const;
  // What was wrong with the temporary folder the first time a body could
  // not be written there: the folder and the system's reason; "" when that
  // never happened.
  static std::string folderFault();
  // Tests: forgets the fault, so that the next one is told again.
  static void forgetFolderFaultForTests();

  // Removes every message file of this process not removed yet; the number
  // removed. VM death calls it; the process's exit does the same.
  static int removeAllFiles();
  // Message files of this process made and not removed yet.
  static int liveFiles();
  // Whether `path` is a message file of this process (made, or about to be
  // made, and not removed).
  static bool tracked(const std::string& path);
  // The temporary folder the message files lie in, or "" (see
  // generateTempMessagePath).
  static std::string folder();
  // The process id in a message file's name ("kavrin.quenta.<pid>.<n>.msg"),
  // or -1 when the name is not one.
  static long pidOfFileName(const std::string& name);
  // Makes the body file of another process's request (one it left behind)
  // this process's: moved under a fresh name of its own in the same folder,
  // never over an existing file. The request for `path` with that body and
  // `retainer`; the empty message when it cannot be moved (the file stays
  // where it was).
  static ComMessage adoptFile(const std::string& file, const std::string& path, Callback callback,
                              Retainer* retainer);

  // Reads the body (its file, or memory) as a T. A body that cannot be read
  // (none, not stored, removed) logs an error and gives an empty T.
  template <typename T>
  T toProto() const {
    T message;
    if (memory_) {
      (void)message.ParsePartialFromString(*memory_);
    } else if (!ProtoPersistence<T>::load(dataPath_, message, false)) {
      ApplicationServices::logger().error("ComMessage: Failed to read proto from disk " + dataPath_);
    }
    return message;
  }
  template <typename T>
  T* toProto(google::protobuf::Arena* arena) const {
    T* message = google::protobuf::Arena::CreateMessage<T>(arena);
    if (memory_) {
      (void)message->ParsePartialFromString(*memory_);
    } else if (!ProtoPersistence<T>::load(dataPath_, *message, false)) {
      ApplicationServices::logger().error("ComMessage: Failed to read proto (arena) from disk " + dataPath_);
    }
    return message;
  }

  // Reads the body into `message`, strictly: true when it parses as one (no
  // body at all is the empty message), false when it does not or was not
  // stored. Logs nothing. For replies whose content decides something, such
  // as whether the collector took the registration: a page of an HTTP
  // proxy must not pass for an empty reply.
  bool parseBody(google::protobuf::Message& message) const;

  const Callback& callback() const { return callback_; }
  const std::string& api() const { return api_; }
  int size() const { return size_; }
  const std::string& dataPath() const { return dataPath_; }
  const std::string& filePath() const { return filePath_; }
  // The collector endpoint this request goes to, or "" for the transport's
  // current one. A ping names the endpoint its attempt chose: several pings
  // can wait in the queue while the first is in flight, and each must test
  // the endpoint it was made for. On a reply, the endpoint its request went
  // to.
  const std::string& endpoint() const { return endpoint_; }
  void setEndpoint(const std::string& endpoint) { endpoint_ = endpoint; }
  // The transport result of a reply: 0 when the transfer completed,
  // whatever the HTTP status.
  int error() const { return error_; }
  void setError(int error) { error_ = error; }
  // The transport's words for a failed transfer (libcurl's own, which say
  // more than its code: the host that did not resolve, the certificate
  // check that failed); "" when there are none.
  const std::string& errorText() const { return errorText_; }
  void setErrorText(const std::string& text) { errorText_ = text; }
  // For the agent log: the error code, with the transport's words after it
  // when there are any ("6 (Could not resolve host: nosuch.invalid)").
  std::string errorDescription() const {
    return errorText_.empty() ? std::to_string(error_) : std::to_string(error_) + " (" + errorText_ + ")";
  }
  // The HTTP status of a reply whose transfer completed; 0 when there was
  // none.
  int httpStatus() const { return httpStatus_; }
  void setHttpStatus(int status) { httpStatus_ = status; }
  // Whether the reply says the request was delivered: the transfer
  // completed and the collector did not fail to take it (no 5xx). A 4xx
  // answer counts as delivered: sending it again would meet the same answer.
  bool delivered() const { return error_ == 0 && httpStatus_ < 500; }
  // Who keeps this request when it is not delivered; null (the default):
  // the sender drops it and removes its file.
  Retainer* retainer() const { return retainer_; }
  void setRetainer(Retainer* retainer) { retainer_ = retainer; }

 private:
  Callback callback_;
  std::string api_;
  int size_ = 0;
  std::string dataPath_;
  std::string filePath_;
  std::string endpoint_;
  int error_ = 0;
  std::string errorText_;
  int httpStatus_ = 0;
  Retainer* retainer_ = nullptr;
  // The body when it is not in a file; copies share it. A request's is
  // never changed once made; a reply's grows on the sender thread alone.
  std::shared_ptr<std::string> memory_;
};
