#include "platform/ScopedGuards.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ZizoDude {

ScopedFileRAII::~ScopedFileRAII() {
  if (file_ != nullptr) std::fclose(file_);
}

ScopedPipeRAII::~ScopedPipeRAII() {
  release();
}

void ScopedPipeRAII::reset(FILE* stream, pid_t child) {
  release();
  stream_ = stream;
  child_ = child;
}

void ScopedPipeRAII::release() {
  // Closing first lets a command that still writes end on a broken pipe
  // instead of waiting for a reader.
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (child_ > 0) {
    int status;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  child_ = -1;
}

void ScopedNamedPipe::closePipe() {
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

ScopedDIR::~ScopedDIR() {
  if (dir_ != nullptr) ::closedir(dir_);
}

}  // namespace ZizoDude
