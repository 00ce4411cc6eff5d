#include "instrumentation/visitors/InsertedLimits.h"

#include <algorithm>

void InsertedLimits::pushes(int values) {
  const int need = held_ + values;
  if (depthKnown_) {
    deepest_ = std::max(deepest_, base_ + need);
  } else {
    aboveFound_ = std::max(aboveFound_, need);
  }
}

void InsertedLimits::addsLocals(int slots) {
  // One visitor of a chain adds locals: a second call is that visitor's
  // again, not more locals.
  locals_ = std::max(locals_, slots);
}

void InsertedLimits::unknown() {
  aboveFound_ = std::max(aboveFound_, MOST_STACK);
  locals_ = std::max(locals_, MOST_LOCALS);
}

InsertedLimits::AtDepth::AtDepth(InsertedLimits* limits, int depth)
    : limits_(limits),
      outerKnown_(limits != nullptr && limits->depthKnown_),
      outerBase_(limits != nullptr ? limits->base_ : 0) {
  if (limits_ == nullptr) return;
  // Values held now are part of the depth given.
  limits_->depthKnown_ = true;
  limits_->base_ = depth - limits_->held_;
}

InsertedLimits::AtDepth::~AtDepth() {
  if (limits_ == nullptr) return;
  limits_->depthKnown_ = outerKnown_;
  limits_->base_ = outerBase_;
}

RUD::u2 InsertedLimits::stackFor(RUD::u2 maxStack) const {
  const int grown = std::max(static_cast<int>(maxStack) + aboveFound_, deepest_);
  return static_cast<RUD::u2>(std::min(grown, 0xFFFF));
}

RUD::u2 InsertedLimits::localsFor(RUD::u2 maxLocals) const {
  return static_cast<RUD::u2>(std::min(static_cast<int>(maxLocals) + locals_, 0xFFFF));
}
