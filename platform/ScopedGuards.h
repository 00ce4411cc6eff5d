#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>

namespace ZizoDude {

// Closes a C file handle at the end of a scope.
class ScopedFileRAII {
 public:
  explicit ScopedFileRAII(FILE* file) : file_(file) {}
  ~ScopedFileRAII();
  ScopedFileRAII(const ScopedFileRAII&) = delete;
  ScopedFileRAII& operator=(const ScopedFileRAII&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// The read end of a command's output and the command's process: closes the
// stream and waits for the process at the end of a scope, as pclose does.
class ScopedPipeRAII {
 public:
  ScopedPipeRAII() : stream_(nullptr), child_(-1) {}
  ~ScopedPipeRAII();
  ScopedPipeRAII(const ScopedPipeRAII&) = delete;
  ScopedPipeRAII& operator=(const ScopedPipeRAII&) = delete;
  // Takes over a stream and the process writing into it (-1: none).
  void reset(FILE* stream, pid_t child);
  FILE* stream() const { return stream_; }

 private:
  void release();
  FILE* stream_;
  pid_t child_;
};

// Closes a descriptor at the end of a scope or on closePipe().
class ScopedNamedPipe {
 public:
  explicit ScopedNamedPipe(int fd) : fd_(fd) {}
  ~ScopedNamedPipe() { closePipe(); }
  ScopedNamedPipe(const ScopedNamedPipe&) = delete;
  ScopedNamedPipe& operator=(const ScopedNamedPipe&) = delete;
  void closePipe();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Closes a directory stream at the end of a scope.
class ScopedDIR {
 public:
  explicit ScopedDIR(DIR* dir) : dir_(dir) {}
  ~ScopedDIR();
  ScopedDIR(const ScopedDIR&) = delete;
  ScopedDIR& operator=(const ScopedDIR&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace ZizoDude
