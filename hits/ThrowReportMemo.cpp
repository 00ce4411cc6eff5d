#include "hits/ThrowReportMemo.h"

#include <algorithm>
#include <cstring>

#include "jvm/ThrowReportEpoch.h"

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  // One round of a 64-bit multiply-xorshift mix per word.
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

uint64_t word(jmethodID method) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(method));
}

bool sameFrame(const Zor::ExFrameInfo& a, const Zor::ExFrameInfo& b) {
  return a.method == b.method && a.location == b.location;
}

// Takes a slot's busy flag without waiting; false when another thread has it.
class SlotHold {
 public:
  explicit SlotHold(std::atomic<bool>& busy) : busy_(busy) {
    held_ = !busy_.load(std::memory_order_relaxed) && !busy_.exchange(true, std::memory_order_acquire);
  }
  ~SlotHold() {
    if (held_) busy_.store(false, std::memory_order_release);
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& busy_;
  bool held_ = false;
};

}  // namespace

struct ThrowReportMemo::Slot {
  std::atomic<bool> busy{false};
  // 0: empty.
  uint64_t epoch = 0;
  uint64_t hash = 0;
  int count = 0;
  int capacity = 0;
  std::unique_ptr<Zor::ExFrameInfo[]> frames;
  Zor::ExFrameInfo catchFrame;
  int depthOffset = 0;
  uint32_t switches = 0;
  Report report;

  bool holds(const Shape& shape, uint64_t shapeHash, uint64_t now) const {
    if (epoch != now || hash != shapeHash || count != shape.count || depthOffset != shape.depthOffset ||
        switches != shape.switches || !sameFrame(catchFrame, shape.catchFrame)) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      if (!sameFrame(frames[static_cast<size_t>(i)], shape.frames[i])) return false;
    }
    return true;
  }
};

uint64_t ThrowReportMemo::Shape::hash() const {
  uint64_t h = mix(static_cast<uint64_t>(count), static_cast<uint64_t>(static_cast<uint32_t>(depthOffset)));
  h = mix(h, switches);
  h = mix(h, word(catchFrame.method));
  h = mix(h, static_cast<uint64_t>(catchFrame.location));
  for (int i = 0; i < count; ++i) {
    h = mix(h, word(frames[i].method));
    h = mix(h, static_cast<uint64_t>(frames[i].location));
  }
  return h;
}

ThrowReportMemo::ThrowReportMemo(uint64_t (*hasher)(const Shape&)) : hasher_(hasher), slots_(new Slot[kSlots]) {}

ThrowReportMemo::~ThrowReportMemo() = default;

bool ThrowReportMemo::find(const Shape& shape, Report& out) {
  if (shape.count <= 0 || shape.count > kMaxFrames || shape.frames == nullptr) return false;
  const uint64_t h = hashOf(shape);
  Slot& slot = slots_[h % kSlots];
  SlotHold hold(slot.busy);
  if (!hold.held() || !slot.holds(shape, h, ThrowReportEpoch::current())) return false;
  out = slot.report;
  return true;
}

void ThrowReportMemo::remember(const Shape& shape, const Report& report) {
  if (shape.count <= 0 || shape.count > kMaxFrames || shape.frames == nullptr) return;
  const uint64_t h = hashOf(shape);
  Slot& slot = slots_[h % kSlots];
  SlotHold hold(slot.busy);
  if (!hold.held()) return;
  if (slot.capacity < shape.count) {
    // At least the old room: a slot's buffer never shrinks, so a slot costs
    // at most kMaxFrames frames.
    const int capacity = std::min(kMaxFrames, std::max(shape.count, 2 * slot.capacity));
    slot.frames.reset(new Zor::ExFrameInfo[static_cast<size_t>(capacity)]);
    slot.capacity = capacity;
  }
  std::copy(shape.frames, shape.frames + shape.count, slot.frames.get());
  slot.count = shape.count;
  slot.catchFrame = shape.catchFrame;
  slot.depthOffset = shape.depthOffset;
  slot.switches = shape.switches;
  slot.hash = h;
  slot.report = report;
  slot.epoch = shape.epoch;
}

void ThrowReportMemo::forgetAll() {
  ThrowReportEpoch::advance();
}

size_t ThrowReportMemo::size() const {
  const uint64_t now = ThrowReportEpoch::current();
  size_t kept = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    SlotHold hold(slot.busy);
    if (hold.held() && slot.epoch == now) ++kept;
  }
  return kept;
}
