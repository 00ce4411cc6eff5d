#pragma once

namespace Key {
class PRequestKeyV5;
}
namespace Zor {
class Method;
}
class HitHandler;

// What the hit sequence asks of the request statistics, which live in a
// layer above hit capture: the daily budget of a request key and the keys
// that already had a hit. The application hands its implementation to every
// handler with the rest of the hit's managers (HitHandler::Wiring::requests);
// without one the sequence uses LeastHitRequestServices.
class HitRequestServices {
 public:
  virtual ~HitRequestServices() = default;

  // Counts the hit against the key's daily snapshot budget and returns the
  // handler's final word (HitHandler::shouldHandleHit). key is the handler's
  // own key, which may be completed in place; address is the hit's hash key
  // (0: none). The third and fourth numbers are passed on unused.
  virtual bool updateHit(const Key::PRequestKeyV5& key, int& handledCount, long long, long long contextHash,
                         long long address, HitHandler* handler) = 0;
  // A handle on key's statistics that stays valid while these services live
  // (null: none kept). A throw whose report is remembered hands it back to
  // updateHitAt with the report, in place of finding the key's statistics
  // by the key in a map under a lock on every throw.
  virtual void* statsEntry(const Key::PRequestKeyV5& key) {
    (void)key;
    return nullptr;
  }
  // updateHit for the key whose statsEntry is entry.
  virtual bool updateHitAt(void* entry, const Key::PRequestKeyV5& key, int& handledCount,
                           long long contextHash, long long address, HitHandler* handler) {
    (void)entry;
    return updateHit(key, handledCount, 0, contextHash, address, handler);
  }
  // Takes one counted hit back (restartWindow: a fresh window).
  virtual void revertHit(const Key::PRequestKeyV5& key, bool restartWindow) = 0;
  // familiar true: records the key, true when it was new (the key's first
  // hit). familiar false: forgets the key, true.
  virtual bool setRequestFamiliar(const Key::PRequestKeyV5& key, bool familiar) = 0;
  // The first hit of a key is about to be sent: count the invocations of
  // the method at the key's location.
  virtual void addRequest(const Key::PRequestKeyV5& key, Zor::Method& method) = 0;
};

// Used until request statistics are installed: every hit is admitted by the
// budget (the handler still has its word), nothing is counted or reverted,
// every key is new and no invocation is counted.
class LeastHitRequestServices : public HitRequestServices {
 public:
  bool updateHit(const Key::PRequestKeyV5& key, int& handledCount, long long, long long, long long,
                 HitHandler* handler) override;
  void revertHit(const Key::PRequestKeyV5&, bool) override {}
  bool setRequestFamiliar(const Key::PRequestKeyV5&, bool) override { return true; }
  void addRequest(const Key::PRequestKeyV5&, Zor::Method&) override {}

  static LeastHitRequestServices& instance();
};
