#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ZizoDude {

// One read of up to 512 bytes from fd, appended to out: the byte count, 0 at
// end of file, -1 on an error (errno tells which). Interrupted reads are
// repeated.
inline ssize_t readPipeChunk(int fd, std::string& out) {
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace ZizoDude
