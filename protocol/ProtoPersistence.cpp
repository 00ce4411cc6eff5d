#include "protocol/ProtoPersistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <google/protobuf/io/zero_copy_stream_impl.h>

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

// Present means: its status can be read and it has at least one read bit
// (owner, group or others). The mode bits are checked rather than access(2),
// so the answer does not depend on the process running as root.
bool presentAndReadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) != 0;
}

}  // namespace

template <typename T>
bool ProtoPersistence<T>::persist(const std::string& path, const T& message, bool verbose) {
  // Request bodies go to predictable names in the shared temporary folder:
  // never follow a symbolic link planted there, and keep new files private
  // to this user (they can hold tokens and application data).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    say(verbose, "Error opening file for writing: ", path);
    return false;
  }
  {
    // The partial form: the checked one asserts in debug builds when a
    // required field is missing, and the result is not used anyway.
    google::protobuf::io::FileOutputStream out(fd);
    (void)message.SerializePartialToZeroCopyStream(&out);
    (void)out.Flush();
  }
  ::close(fd);
  say(verbose, "Successfully persisted: ", path);
  return true;
}

template <typename T>
bool ProtoPersistence<T>::load(const std::string& path, T& message, bool verbose) {
  if (!presentAndReadable(path)) {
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
