#pragma once

#include <atomic>
#include <memory>

#include "core/MirvaneThreadLocalStorage.h"
#include "core/app/AgentApp.h"
#include "core/app/AgentModules.h"
#include "hits/DuzaraCensorManager.h"
#include "hits/HitManager.h"
#include "hits/HitV5Sender.h"
#include "hits/PendingHitHandler.h"

// The modules of an application whose hit capture is only a hit manager:
// enough for a thread's storage to give its slot back when the thread ends.
class HitManagerModules : public AgentModules {
 public:
  HitManagerModules() : sender_(redaction_), manager_(sender_) {}
  HitManager* hitManager() override { return &manager_; }
  void releaseThreadStorage(MirvaneThreadLocalStorage& storage) override {
    manager_.deleteAndFreeActiveV5Hit(storage._activeV5Hit);
  }

  static std::unique_ptr<AgentModules> make(AgentApp&) {
    return std::unique_ptr<AgentModules>(new HitManagerModules());
  }

 private:
  DuzaraCensorManager redaction_{""};
  HitV5Sender sender_;
  HitManager manager_;
};

// A parked handler that counts its deletion.
class CountedPendingHandler : public PendingHitHandler {
 public:
  explicit CountedPendingHandler(std::atomic<int>& deleted)
      : PendingHitHandler(Key::PRequestKeyV5(), false, 0, nullptr), deleted_(deleted) {}
  ~CountedPendingHandler() override { ++deleted_; }

 private:
  std::atomic<int>& deleted_;
};
