#pragma once

// The Java class MH for the metric registry's tests without a JVM: it keeps
// the addresses and heap arrays it is given, as MH does, counts its calls,
// and can be made slow or failing.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "stats/MetricJavaSide.h"

class FakeMetricJavaSide : public MetricJavaSide {
 public:
  struct State {
    std::mutex lock;
    std::vector<int64_t*> addresses;
    std::vector<std::vector<int64_t>> heap;
    // The arguments of the last copy.
    bool lastReset = false;
    int32_t lastHeader = -1;
    int64_t lastResetValue = 0;
    std::atomic<int> createCalls{0};
    std::atomic<int> copyCalls{0};
    std::atomic<int> initHeapCalls{0};
    std::atomic<int> bufferNativeCalls{0};
    // Each storage request first sleeps this long; failStorage answers -1.
    useconds_t storageDelayMicros = 0;
    bool failStorage = false;
    bool bound = true;
    // The heap copy answers this many values instead of the array's length
    // (-1: the array's own).
    int32_t answeredLength = -1;
  };

  explicit FakeMetricJavaSide(State& state) : s_(state) {}

  bool bound() const override { return s_.bound; }
  int32_t createHeapArray(Zor::Context*, int32_t length) override {
    ++s_.createCalls;
    if (s_.storageDelayMicros != 0) usleep(s_.storageDelayMicros);
    if (s_.failStorage) return -1;
    std::lock_guard<std::mutex> guard(s_.lock);
    s_.heap.emplace_back(static_cast<size_t>(length), 0);
    return static_cast<int32_t>(s_.heap.size() - 1);
  }
  int32_t registerNativeArray(Zor::Context*, int64_t* address) override {
    ++s_.createCalls;
    if (s_.storageDelayMicros != 0) usleep(s_.storageDelayMicros);
    if (s_.failStorage) return -1;
    std::lock_guard<std::mutex> guard(s_.lock);
    s_.addresses.push_back(address);
    return static_cast<int32_t>(s_.addresses.size() - 1);
  }
  int64_t nativeArrayAddress(Zor::Context*, int32_t index) override {
    std::lock_guard<std::mutex> guard(s_.lock);
    if (index < 0 || index >= static_cast<int32_t>(s_.addresses.size())) return 0;
    return reinterpret_cast<intptr_t>(s_.addresses[static_cast<size_t>(index)]);
  }
  int32_t copyHeapArray(Zor::Context*, int32_t index, bool reset, int32_t headerSize, int64_t resetValue,
                        int64_t* buffer, int32_t capacity) override {
    ++s_.copyCalls;
    std::lock_guard<std::mutex> guard(s_.lock);
    s_.lastReset = reset;
    s_.lastHeader = headerSize;
    s_.lastResetValue = resetValue;
    if (index < 0 || index >= static_cast<int32_t>(s_.heap.size())) return -1;
    const std::vector<int64_t>& array = s_.heap[static_cast<size_t>(index)];
    const int32_t length = s_.answeredLength >= 0 ? s_.answeredLength : static_cast<int32_t>(array.size());
    if (length <= capacity) {
      for (int32_t i = 0; i < length && i < static_cast<int32_t>(array.size()); ++i) buffer[i] = array[i];
    }
    return length;
  }
  void initHeapMetrics(Zor::Context*) override { ++s_.initHeapCalls; }
  bool registerBufferNative(Zor::Context*) override {
    ++s_.bufferNativeCalls;
    return true;
  }

 private:
  State& s_;
};
