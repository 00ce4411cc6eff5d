#pragma once

#include "hits/encoders/AbortHandler.h"
#include "hits/encoders/EncoderSettings.h"

class CartMonitor;
class DiagLogger;
class FlagFrameHandlerV5;
class HitErrorMonitor;
class HitV5Details;
class RecordingStateManager;

// The encoding context of one hit, handed by reference to every encoder:
// non-owning pointers to what HitEncoder::encode keeps on its stack for the
// length of one call. Never shared between hits or threads.
class HitBabushka {
 public:
  // settings: what the hit read as it started; recording: the hit lock's
  // manager, whose calculator gives the frames' instruction indexes (null:
  // none are given).
  HitBabushka(HitV5Details* details, CartMonitor* cart, FlagFrameHandlerV5* frameHandler,
              HitErrorMonitor* errorMonitor, DiagLogger* diag,
              const EncoderSettings& settings = EncoderSettings::defaults(),
              RecordingStateManager* recording = nullptr)
      : details_(details),
        cart_(cart),
        frameHandler_(frameHandler),
        errorMonitor_(errorMonitor),
        diag_(diag),
        settings_(settings),
        recording_(recording) {}
  HitBabushka(const HitBabushka&) = delete;
  HitBabushka& operator=(const HitBabushka&) = delete;

  // The hit's record: its message, its document and its relevant classes.
  HitV5Details& details() const { return *details_; }
  CartMonitor& cart() const { return *cart_; }
  // The calling handler; null when the caller classifies no frames.
  FlagFrameHandlerV5* frameHandler() const { return frameHandler_; }
  HitErrorMonitor& errorMonitor() const { return *errorMonitor_; }
  DiagLogger& diag() const { return *diag_; }
  const EncoderSettings& settings() const { return settings_; }
  RecordingStateManager* recording() const { return recording_; }

  // The handler whose time budget the encoders check (null: none).
  void setAbortHandler(AbortHandler* handler) { abortHandler_ = handler; }
  // Whether the hit is to stop: once its budget ran out, every later
  // question answers at once, without checking (or logging) again.
  bool aborted() const {
    if (abortHandler_ == nullptr) return false;
    return abortHandler_->isAborted() || abortHandler_->shouldAbort();
  }
  bool wasAborted() const { return abortHandler_ != nullptr && abortHandler_->isAborted(); }

 private:
  HitV5Details* details_;
  CartMonitor* cart_;
  FlagFrameHandlerV5* frameHandler_;
  HitErrorMonitor* errorMonitor_;
  DiagLogger* diag_;
  AbortHandler* abortHandler_ = nullptr;
  const EncoderSettings settings_;
  RecordingStateManager* recording_;
};
