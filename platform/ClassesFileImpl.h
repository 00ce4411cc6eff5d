#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ZizoDude {

// A spill file of class bytes: one write handle that appends records and ten
// read handles, so that several threads can read classes back while the
// worker thread appends.
//
// Layout (little-endian): an 8-byte header, then records of
//   int32 record length (N + L + 12), int32 class id, int32 N, N name bytes,
//   int32 L, L class bytes.
class ClassesFileImpl {
 public:
  static constexpr int kReaderCount = 10;

  ClassesFileImpl();
  // Releases the path and closes whatever handle the owner left open.
  ~ClassesFileImpl();
  ClassesFileImpl(const ClassesFileImpl&) = delete;
  ClassesFileImpl& operator=(const ClassesFileImpl&) = delete;

  // Creates dir/<prefix>_<pid>_<batch>_n<count><suffix>, opens the readers and
  // writes the header. In fast-cache mode the file is removed from the folder
  // at once and lives only through its open handles. False on any failure.
  bool init(const std::string& dir, const std::string& pid, const std::string& batch,
            const std::string& prefix, const std::string& suffix, long long header, int count,
            bool fastCache);
  // Opens the ten read handles; true when all ten opened.
  bool openFileReaders();
  // Seeks the write handle to the end; the owner calls it before each batch.
  bool prepareForWrite();
  // Appends one record; its offset, or -1.
  long writeClass(int id, const std::string& name, const signed char* bytes, unsigned int length);
  // Reads the class bytes of the record at offset into out: the class length
  // (without reading anything when it exceeds capacity), or -1.
  int fillClassBytes(long long offset, signed char* out, int capacity);
  // A free read handle taken for the caller, or null once the readers are
  // closed (or were never opened).
  FILE* acquireFile();
  // The record-length field at offset, read through the write handle; -1 on
  // failure.
  int readClassLength(long long offset);
  // Reads length bytes through the write handle at its position; the number
  // read.
  int readClassBytes(signed char* out, int length);
  // Waits for every read in progress and closes the read handles for good.
  void closeFileReaders();
  // Closes the write handle.
  void closeFile();
  // Removes the file from its folder (once).
  void unlink();

  const std::string& path() const { return path_; }
  bool isUnlinked() const { return unlinked_; }

 private:
  struct Reader {
    FILE* handle;
    std::atomic<int32_t> state;  // 0 free, 1 in use, 2 closed
  };
  static constexpr int32_t kFree = 0;
  static constexpr int32_t kInUse = 1;
  static constexpr int32_t kClosed = 2;

  // Index of a reader taken for the caller, or -1 when the readers are closed
  // or missing.
  int takeReader();
  void releaseReader(int index);
  void dropWriteHandle();
  void freeReaders();

  std::string path_;
  FILE* file_;
  Reader* readers_;
  std::atomic<int32_t> lastReader_;
  bool unlinked_;
};

}  // namespace ZizoDude
