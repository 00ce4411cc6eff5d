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

struct alignas(64) ThrowReportMemo::Slot {
  // What a look-up reads first sits together at the slot's start: the
  // flags, the shape's scalars and a short stack's frames, so that a hit of
  // a short stack reads adjacent lines and no buffer elsewhere (the memo's
  // share of a throw was mostly cache misses).
  std::atomic<bool> busy{false};
  // The hash and epoch of the report kept, also read without the busy flag
  // to pass over slots that cannot hold the shape (epoch 0: empty).
  std::atomic<uint64_t> hash{0};
  std::atomic<uint64_t> epoch{0};
  int count = 0;
  int depthOffset = 0;
  uint32_t switches = 0;
  // Room in `frames`, which holds stacks deeper than kInlineFrames.
  int capacity = 0;
  Zor::ExFrameInfo catchFrame;
  Zor::ExFrameInfo inlineFrames[kInlineFrames];
  std::unique_ptr<Zor::ExFrameInfo[]> frames;
  Report report;

  const Zor::ExFrameInfo* framesKept() const { return count <= kInlineFrames ? inlineFrames : frames.get(); }

  // With the busy flag held.
  bool holds(const Shape& shape, uint64_t shapeHash, uint64_t now) const {
    if (epoch.load(std::memory_order_relaxed) != now || hash.load(std::memory_order_relaxed) != shapeHash ||
        count != shape.count || depthOffset != shape.depthOffset || switches != shape.switches ||
        !sameFrame(catchFrame, shape.catchFrame)) {
      return false;
    }
    const Zor::ExFrameInfo* kept = framesKept();
    for (int i = 0; i < count; ++i) {
      if (!sameFrame(kept[i], shape.frames[i])) return false;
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

ThrowReportMemo::ThrowReportMemo(uint64_t (*hasher)(const Shape&))
    : hasher_(hasher), slots_(new Slot[kSlots]), turns_(new std::atomic<uint8_t>[kSlots / kWays]) {
  for (size_t i = 0; i < kSlots / kWays; ++i) turns_[i].store(0, std::memory_order_relaxed);
}

ThrowReportMemo::~ThrowReportMemo() = default;

bool ThrowReportMemo::find(const Shape& shape, Report& out) {
  if (shape.count <= 0 || shape.count > kMaxFrames || shape.frames == nullptr) return false;
  const uint64_t h = hashOf(shape);
  const uint64_t now = ThrowReportEpoch::current();
  const size_t set = (h % (kSlots / kWays)) * kWays;
  for (size_t way = 0; way < kWays; ++way) {
    Slot& slot = slots_[set + way];
    if (slot.hash.load(std::memory_order_relaxed) != h || slot.epoch.load(std::memory_order_relaxed) != now) {
      continue;
    }
    SlotHold hold(slot.busy);
    if (!hold.held() || !slot.holds(shape, h, now)) continue;
    out = slot.report;
    return true;
  }
  return false;
}

void ThrowReportMemo::remember(const Shape& shape, const Report& report) {
  if (shape.count <= 0 || shape.count > kMaxFrames || shape.frames == nullptr) return;
  const uint64_t h = hashOf(shape);
  const uint64_t now = ThrowReportEpoch::current();
  const size_t set = (h % (kSlots / kWays)) * kWays;
  // A slot of the same hash (most likely this very shape, decided again),
  // else a free or stale one, else the set's next in turn.
  size_t chosen = kWays;
  for (size_t way = 0; way < kWays && chosen == kWays; ++way) {
    if (slots_[set + way].hash.load(std::memory_order_relaxed) == h) chosen = way;
  }
  for (size_t way = 0; way < kWays && chosen == kWays; ++way) {
    if (slots_[set + way].epoch.load(std::memory_order_relaxed) != now) chosen = way;
  }
  if (chosen == kWays) chosen = turns_[set / kWays].fetch_add(1, std::memory_order_relaxed) % kWays;
  Slot& slot = slots_[set + chosen];
  SlotHold hold(slot.busy);
  if (!hold.held()) return;
  // Marked empty while it changes: a reader that passed the quick check
  // before still takes the busy flag, so it never reads a half-kept report.
  slot.epoch.store(0, std::memory_order_relaxed);
  Zor::ExFrameInfo* kept = slot.inlineFrames;
  if (shape.count > kInlineFrames) {
    if (slot.capacity < shape.count) {
      // At least the old room: a slot's buffer never shrinks, so a slot costs
      // at most kMaxFrames frames.
      const int capacity = std::min(kMaxFrames, std::max(shape.count, 2 * slot.capacity));
      slot.frames.reset(new Zor::ExFrameInfo[static_cast<size_t>(capacity)]);
      slot.capacity = capacity;
    }
    kept = slot.frames.get();
  }
  std::copy(shape.frames, shape.frames + shape.count, kept);
  slot.count = shape.count;
  slot.catchFrame = shape.catchFrame;
  slot.depthOffset = shape.depthOffset;
  slot.switches = shape.switches;
  slot.report = report;
  slot.hash.store(h, std::memory_order_relaxed);
  slot.epoch.store(shape.epoch, std::memory_order_relaxed);
}

void ThrowReportMemo::forgetAll() {
  ThrowReportEpoch::advance();
}

size_t ThrowReportMemo::size() const {
  const uint64_t now = ThrowReportEpoch::current();
  size_t kept = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    if (slot.epoch.load(std::memory_order_relaxed) == now) ++kept;
  }
  return kept;
}
