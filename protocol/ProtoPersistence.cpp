#include "protocol/ProtoPersistence.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "platform/FileSystemUtil.h"
#include "protocol/PersistenceOutput.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/App.pb.h"
#include "protocol/messages/LiveDebugging.pb.h"
#include "protocol/messages/Service.pb.h"
#include "protocol/messages/Zuvivu.pb.h"

namespace {

void say(bool verbose, const char* what, const std::string& path) {
  if (verbose) {
    PersistenceOutput::write(std::string("$ ") + what + path);
  }
}

// Request bodies go to predictable names in the shared temporary folder:
// never follow a symbolic link planted there, and keep new files private to
// this user (they can hold tokens and application data). `createFlag` is
// O_TRUNC to replace a file of our own, O_EXCL to refuse any existing name.
// A new file (O_EXCL) must hold the whole message: one cut short by a full
// file system would go out as another message, so it is removed and the
// call fails with errno saying why.
bool store(const std::string& path, const google::protobuf::MessageLite& message, bool verbose,
           int createFlag) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | createFlag | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    say(verbose, "Error opening file for writing: ", path);
    errno = error;
    return false;
  }
  int error = 0;
  {
    // The partial form: the checked one asserts, in a protobuf built with
    // assertions, when a required field is missing; the result is not used.
    google::protobuf::io::FileOutputStream out(fd);
    const bool serialised = message.SerializePartialToZeroCopyStream(&out);
    if ((!out.Flush() || !serialised) && createFlag == O_EXCL)
      error = out.GetErrno() != 0 ? out.GetErrno() : EIO;
  }
  if (::close(fd) != 0 && error == 0 && createFlag == O_EXCL) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    say(verbose, "Error writing file: ", path);
    errno = error;
    return false;
  }
  say(verbose, "Successfully persisted: ", path);
  return true;
}

}  // namespace

template <typename T>
bool ProtoPersistence<T>::persist(const std::string& path, const T& message, bool verbose) {
  return store(path, message, verbose, O_TRUNC);
}

template <typename T>
bool ProtoPersistence<T>::persistNew(const std::string& path, const T& message, bool verbose) {
  return store(path, message, verbose, O_EXCL);
}

template <typename T>
bool ProtoPersistence<T>::load(const std::string& path, T& message, bool verbose) {
  // Mode bits rather than access(2): the answer must not depend on the
  // process running as root.
  if (!FileSystemUtil::canRead(path)) {
    say(verbose, "File not found: ", path);
    return false;
  }
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    say(verbose, "Error opening file for reading: ", path);
    return false;
  }
  // The partial form clears the message and parses the same bytes, without
  // the checked form's stderr line about missing required fields.
  (void)message.ParsePartialFromIstream(&in);
  in.close();
  say(verbose, "Successfully loaded: ", path);
  return true;
}

template class ProtoPersistence<google::protobuf::Message>;
template class ProtoPersistence<App::PAgentSettings>;
template class ProtoPersistence<Agent::PAgentRegistered>;
template class ProtoPersistence<Service::PAgentPollResponse>;
template class ProtoPersistence<Zuvivu::PDuzaraSettings>;
template class ProtoPersistence<Agent::PFilterSettings>;
template class ProtoPersistence<LiveDebugging::PBreakpointAppliedAckResponse>;
