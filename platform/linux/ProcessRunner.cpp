// Running a program with the identity of another process.
//
// The agent lives inside a multi-threaded JVM, so between fork and exec the
// child may only make async-signal-safe calls: another thread may have held
// the logger's or the allocator's lock at the moment of the fork, and the
// child would wait for it forever. Everything the child needs (the argument
// vector, the ids) is therefore prepared before the fork, the child reports a
// failure through a status pipe that closes by itself on a successful exec,
// and the parent writes that report to the agent log.
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "platform/ProcessImpl.h"
#include "platform/linux/ErrnoText.h"
#include "platform/linux/PipeReader.h"
#include "platform/linux/ProcFs.h"

namespace ZizoDude {

namespace {

// Async-signal-safe report of the child: the step's code and errno, as two
// integers written at once into the status pipe.
enum ChildStep : int {
  kRedirect = 1,
  kSetGid,
  kSetEgid,
  kSetUid,
  kSetEuid,
  kExec,
};

const char* stepMessage(int step) {
  switch (step) {
    case kRedirect:
      return "Error changing the output stream of child process";
    case kSetGid:
      return "Error setting the real gid of the child process";
    case kSetEgid:
      return "Error setting the effective gid of the child process";
    case kSetUid:
      return "Error setting the real uid of the child process";
    case kSetEuid:
      return "Error setting the effective uid of the child process";
    default:
      return "Error running child process";
  }
}

[[noreturn]] void childFails(int statusFd, int step) {
  const int report[2] = {step, errno};
  ssize_t ignored = ::write(statusFd, report, sizeof(report));
  (void)ignored;
  ::_exit(1);
}

void closeBoth(int fds[2]) {
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  fds[0] = fds[1] = -1;
}

// Reads the child's output, errors and status report at the same time until
// all three reach end of file, so a child that fills one pipe never waits for
// a reader that is blocked on another.
void collect(int outFd, int errFd, int statusFd, ProcessResult& result, std::string& status) {
  struct pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {statusFd, POLLIN, 0}};
  std::string* sinks[3] = {&result.output, &result.errors, &status};
  int open = 3;
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = readPipeChunk(fds[i].fd, *sinks[i]);
      if (n <= 0) {
        if (n < 0) {
          ApplicationServices::logger().error(errnoText("Error reading from pipe", errno));
        }
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
}

}  // namespace

std::string ProcessImpl::readPipeToEnd(int fd) {
  std::string text;
  for (;;) {
    const ssize_t n = readPipeChunk(fd, text);
    if (n == 0) break;
    if (n < 0) {
      ApplicationServices::logger().error(errnoText("Error reading from pipe", errno));
      break;
    }
  }
  return text;
}

ProcessResult ProcessImpl::runProcessAsOriginatorPid(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     long long originatorPid, int) {
  ProcessResult result;
  ProcRecord record;
  ProcCredentials ids;
  if (!ProcFs::readRecord(originatorPid, record)) return result;
  result.originatorFound = true;
  if (!ProcFs::readCredentials(originatorPid, ids)) return result;

  // Only a fixed program: a relative path would be looked up from the JVM's
  // working folder, which the agent does not control.
  if (path.empty() || path[0] != '/') {
    ApplicationServices::logger().error("Error running child process: not an absolute path: " + path);
    return result;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Close-on-exec everywhere: a program that another thread starts at the
  // same time must not inherit our pipe ends (it would hold them open and the
  // reads below would never end).
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, statusPipe[2] = {-1, -1};
  auto giveUp = [&](const char* message) {
    const int error = errno;
    closeBoth(outPipe);
    closeBoth(errPipe);
    closeBoth(statusPipe);
    ApplicationServices::logger().error(errnoText(message, error));
    return result;
  };
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(statusPipe, O_CLOEXEC) != 0) {
    return giveUp("Error creating pipes for child process");
  }

  const uid_t currentUid = ::getuid(), currentEuid = ::geteuid();
  const gid_t currentGid = ::getgid(), currentEgid = ::getegid();

  const pid_t child = ::fork();
  if (child < 0) return giveUp("Error creating sub process");

  if (child == 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(statusPipe[0]);
    if (::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) childFails(statusPipe[1], kRedirect);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (ids.realGid != currentGid && ::setgid(ids.realGid) != 0) childFails(statusPipe[1], kSetGid);
    if (ids.effectiveGid != currentEgid && ::setegid(ids.effectiveGid) != 0) {
      childFails(statusPipe[1], kSetEgid);
    }
    if (ids.realUid != currentUid && ::setuid(ids.realUid) != 0) childFails(statusPipe[1], kSetUid);
    if (ids.effectiveUid != currentEuid && ::seteuid(ids.effectiveUid) != 0) {
      childFails(statusPipe[1], kSetEuid);
    }
    ::execv(path.c_str(), argv.data());
    childFails(statusPipe[1], kExec);
  }

  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(statusPipe[1]);
  std::string status;
  collect(outPipe[0], errPipe[0], statusPipe[0], result, status);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  ::close(statusPipe[0]);

  int waitStatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &waitStatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    ApplicationServices::logger().error(errnoText("Error waiting for child process", errno));
    return result;
  }

  if (status.size() >= 2 * sizeof(int)) {
    int report[2];
    std::memcpy(report, status.data(), sizeof(report));
    ApplicationServices::logger().error(errnoText(stepMessage(report[0]), report[1]));
  }
  result.completed = true;
  // A child killed by a signal has no exit status; reporting 0 would call it
  // a success, so it gets the shell's 128 + signal.
  result.exitCode = WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
  return result;
}

}  // namespace ZizoDude
