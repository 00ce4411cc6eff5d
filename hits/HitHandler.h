#pragma once

#include "protocol/messages/Key.pb.h"

namespace Zor {
class Method;
}

// ---------------------------------------------------------------------------
// Least form of the base of every hit kind, as far as the hit statistics and
// the hit manager call it: its request key, the completion of that key with
// the class checksum, the final word on a hit the daily budget admitted or
// refused, and the first-hit hook. The handlers' steps (admission, encoding,
// sending) come with hit capture, which replaces this class.
// ---------------------------------------------------------------------------
class HitHandler {
 public:
  HitHandler() = default;
  explicit HitHandler(const Key::PRequestKeyV5& key) : requestKey_(key) {}
  virtual ~HitHandler() = default;
  HitHandler(const HitHandler&) = delete;
  HitHandler& operator=(const HitHandler&) = delete;

  // The handler's own request key; the statistics may complete it in place.
  Key::PRequestKeyV5& requestKey() { return requestKey_; }
  // Adds the class checksum to requestKey(). This form has no class bytes to
  // take it from, and leaves the key as it is.
  virtual void makeCompleteRequestKey() {}
  // The base handler records the verdict and follows it.
  virtual bool shouldHandleHit(bool admitted) {
    admitted_ = admitted;
    return admitted;
  }
  bool admitted() const { return admitted_; }
  // Called by the hit manager on a key's first hit; does nothing here.
  virtual void handleFirstHit(Zor::Method& method) {}

 private:
  Key::PRequestKeyV5 requestKey_;
  bool admitted_ = false;
};
