#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/ClassesFileImpl.h"

namespace ZizoDude {

// The ".clsf" spill file of the class-bytes batches, with running totals.
class ClassesFile : public ClassesFileImpl {
 public:
  ClassesFile() : totalBytes(0), classCount(0) {}

  // The file "clf_<pid>_<batch>_n<count>.clsf" in dir, with its header.
  bool init(const std::string& dir, const std::string& pid, const std::string& batch, int count,
            bool fastCache);
  // Counts the call and its length (also when the write fails) and appends
  // the record; its offset or -1.
  long writeClass(int id, const std::string& name, const signed char* bytes, unsigned int length);

  // Deletes the spill files in dir whose process no longer runs; their number.
  static uint16_t removeAbandonedClassFiles(const std::string& dir);

  std::atomic<uint64_t> totalBytes;
  std::atomic<uint64_t> classCount;
};

}  // namespace ZizoDude
