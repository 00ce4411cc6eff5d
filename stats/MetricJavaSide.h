#pragma once

// The metric registry's calls into the agent's Java class MH, which holds
// the Java side's view of every metric's value array: in heap mode the Java
// long arrays themselves, in native mode the addresses of the arrays the
// registry allocated. The registry reaches MH only through this class, so
// its tests run without a JVM over a fake.

#include <cstdint>

namespace Zor {
class Context;
}

class MetricJavaSide {
 public:
  virtual ~MetricJavaSide() = default;

  // Whether MH and its five methods are bound.
  virtual bool bound() const;
  // cmdh: a new Java long array of `length` slots; its metric index, or -1
  // when the call failed (a Java exception is cleared).
  virtual int32_t createHeapArray(Zor::Context* ctx, int32_t length);
  // cmdn: hands the Java side the address of a native array; the metric
  // index, or -1 as above.
  virtual int32_t registerNativeArray(Zor::Context* ctx, int64_t* address);
  // gmdn: the address the Java side holds for a metric index; 0 for none.
  virtual int64_t nativeArrayAddress(Zor::Context* ctx, int32_t index);
  // gmdh: the metric's long array (the Java side resets it when asked).
  // Its length, copied into `buffer` when at most `capacity`; -1 when the
  // call failed or answered null.
  virtual int32_t copyHeapArray(Zor::Context* ctx, int32_t index, bool reset, int32_t headerSize,
                                int64_t resetValue, int64_t* buffer, int32_t capacity);
  // ihm: the Java side's heap mode.
  virtual void initHeapMetrics(Zor::Context* ctx);
  // Native mode: gives MH its native "db", which wraps an array the registry
  // allocated in a direct buffer for the Java side's writes; false when it
  // could not be registered.
  virtual bool registerBufferNative(Zor::Context* ctx);
};
