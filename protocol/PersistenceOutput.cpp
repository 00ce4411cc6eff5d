/*
 * Passes each line to one process-wide, swappable sink, standard output by default.
 */
#include "protocol/PersistenceOutput.h"

#include <atomic>
#include <cstdio>

namespace PersistenceOutput {
namespace {

void toStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::atomic<Sink> currentSink{&toStdout};

}  // namespace

void write(const std::string& line) {
  currentSink.load(std::memory_order_acquire)(line);
}

Sink setSink(Sink sink) {
  // Null selects standard output, so write() never calls a null pointer.
  Sink previous = currentSink.exchange(sink ? sink : &toStdout, std::memory_order_acq_rel);
  // The default comes back as null, which setSink accepts to restore it.
  return previous == &toStdout ? nullptr : previous;
}

}  // namespace PersistenceOutput
