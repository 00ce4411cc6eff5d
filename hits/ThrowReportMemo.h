#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "jvm/Stack.h"
#include "protocol/messages/Key.pb.h"

class AgentContextManager;
class HitRequestServices;

// What the exception report decided from a stack, remembered for the next
// throw with the same stack. Finding the relevant frame, the context and the
// request key walks the whole Java stack several times and asks the JVM about
// every frame (~130 us a throw on a compiler's 35-75-frame stacks), yet the
// answer depends only on the frames' methods and positions, the catch frame
// and things that change rarely (filters, settings, the classes' bytecode:
// ThrowReportEpoch). A throw whose report is remembered goes straight to the
// request key's budget; the walks run again only for a hit that is admitted.
//
// Bounded: a fixed table of kSlots slots, one report each, in sets of kWays
// chosen by the shape's hash; a new report takes a free or stale slot of its
// set, else the set's slots in turn (a direct-mapped table lost a third of an
// exception program's 500 sites to pairs of sites evicting each other).
// Stacks deeper than kMaxFrames are not remembered; a stack of up to
// kInlineFrames frames is kept inside its slot. A hit compares the whole
// shape, never the hash alone, so two stacks that share a hash never share a
// report.
//
// Many application threads throw at once: each slot has a busy flag taken
// with one exchange and never waited for (a busy slot is a miss, or a report
// not kept this time), and it is held only to compare and copy, never across
// a JVM call.
class ThrowReportMemo {
 public:
  static constexpr size_t kSlots = 2048;
  static constexpr size_t kWays = 4;
  static constexpr int kMaxFrames = 256;
  static constexpr int kInlineFrames = 8;

  // What determines the report: the frames read for it (top first), the
  // catch frame (empty when not known), the thread's depth offset (frame
  // depths are reported with it) and the switches the decision reads.
  struct Shape {
    const Zor::ExFrameInfo* frames = nullptr;
    int count = 0;
    Zor::ExFrameInfo catchFrame;
    int depthOffset = 0;
    uint32_t switches = 0;
    // ThrowReportEpoch when the stack was read, before anything was decided
    // from it: a report decided while the epoch moved on is kept under the
    // old one, so it is never found.
    uint64_t epoch = 0;

    uint64_t hash() const;
  };

  struct Report {
    // kFiltered: no frame of a class in the filter ("No in filter frame
    // found"); kStopped: the search stopped on a frame (a class loader, the
    // catch method); kKeyed: a relevant frame and what follows from it.
    enum class Outcome : uint8_t { kFiltered, kStopped, kKeyed };
    Outcome outcome = Outcome::kFiltered;
    // kKeyed: the request key's location part (class, method, descriptor,
    // instruction index, platform), the context, the frame depths and the
    // relevant class's identity (its checksum's key).
    Key::PRequestKeyV5 key;
    int64_t contextHash = 0;
    int firstUserFrame = -1;
    int contextFrameIndex = -1;
    int baseFrameIndex = -1;
    jmethodID contextMethod = nullptr;
    jmethodID relevantMethod = nullptr;
    int32_t classLoaderIndex = 0;
    uint64_t classNameHash = 0;
    // The relevant class's checksum as the key's completion found it (empty:
    // not completed yet, or no class bytes): a class's stored bytes never
    // change, so a remembered throw completes its key with it instead of
    // looking the class up in the checksum cache under its lock.
    std::string classChecksum;
    // The context manager that already knew the context when the report
    // was kept (null: none did); it never forgets one, so a remembered throw
    // need not add it again.
    AgentContextManager* contextKnownBy = nullptr;
    // The key's statistics entry (HitRequestServices::statsEntry) and the
    // services that gave it: used only with those same services.
    HitRequestServices* statsOwner = nullptr;
    void* statsEntry = nullptr;
  };

  // hasher: the shapes' hash (null: Shape::hash); tests give one that
  // makes every shape collide.
  explicit ThrowReportMemo(uint64_t (*hasher)(const Shape&) = nullptr);
  ~ThrowReportMemo();
  ThrowReportMemo(const ThrowReportMemo&) = delete;
  ThrowReportMemo& operator=(const ThrowReportMemo&) = delete;

  // True (out filled) when a report of exactly this shape is remembered in
  // the current epoch.
  bool find(const Shape& shape, Report& out);
  // Keeps the report of shape, in place of an old one of its set. Nothing is
  // kept for a stack deeper than kMaxFrames or while the slot is busy.
  void remember(const Shape& shape, const Report& report);
  // Drops every report remembered so far (advances ThrowReportEpoch).
  static void forgetAll();
  // Reports now kept in the current epoch.
  size_t size() const;

 private:
  struct Slot;
  uint64_t hashOf(const Shape& shape) const { return hasher_ != nullptr ? hasher_(shape) : shape.hash(); }

  uint64_t (*hasher_)(const Shape&);
  std::unique_ptr<Slot[]> slots_;
  // Per set: the next slot to give a new report when none is free.
  std::unique_ptr<std::atomic<uint8_t>[]> turns_;
};
