#include "hits/HitV5Sender.h"

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "config/GlobalSettings.h"
#include "config/hits/HitV5Config.h"
#include "core/AgentIdentity.h"
#include "core/collector/CollectorLink.h"
#include "core/collector/CollectorTasks.h"
#include "hits/ClassBytesEncoder.h"
#include "hits/DuzaraCensorManager.h"
#include "hits/ExceptionHandler.h"
#include "hits/RequestKeyValidator.h"
#include "platform/Json.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/HitV5.pb.h"

namespace {

// The document's member that holds the string pool of the snapshot.
const char kStringPool[] = "stringPool";
const char kQueueFull[] = "HitV5Sender - hit dropped because queue max size was reached";

// The hits the queue and the kept hits may hold together: the limit plus
// one (a hit is queued while they hold at most the limit).
size_t hitBound() {
  return static_cast<size_t>(GlobalSettings::find<unsigned int>(HitV5Config::QUEUE_MAX_SIZE)) + 1;
}

// Whether a header text may have been cut to the characters the header
// keeps: its end may then be the start of a secret. The handlers count
// UTF-16 units, of which a text holds no more than bytes, and drop the
// first half of a pair split at the limit. Texts that only come near the
// limit are taken as cut too, which costs no more than a mask over such an
// end.
bool mayBeCut(const std::string& text) {
  return text.size() + 1 >= ExceptionHandler::MAX_HEADER_TEXT;
}

}  // namespace

HitV5Sender::HitV5Sender(const DuzaraCensorManager& redaction, Wiring wiring)
    : redaction_(redaction), wiring_(std::move(wiring)) {}

void HitV5Sender::enqueueHit(HitV5Details details) {
  const size_t bound = hitBound();
  bool full = false;
  bool madeRoom = false;
  ComMessage oldest;
  {
    std::lock_guard<std::mutex> guard(enqueueLock_);
    full = static_cast<size_t>(queue_.size()) + kept_.size() >= bound;
    // The kept hits are older than any queued since they were sent: when
    // full, the oldest goes. With none kept, this one.
    if (full && !kept_.empty()) {
      oldest = kept_.front();
      kept_.pop_front();
      madeRoom = true;
    }
    if (!full || madeRoom) queue_.push_back(std::move(details));
  }
  if (full) dropped(madeRoom ? &oldest : nullptr, kQueueFull);
}

int HitV5Sender::keptSize() const {
  std::lock_guard<std::mutex> guard(enqueueLock_);
  return static_cast<int>(kept_.size());
}

long long HitV5Sender::undeliveredHits() const {
  std::lock_guard<std::mutex> guard(enqueueLock_);
  return static_cast<long long>(queue_.size() + kept_.size()) + inFlight_.load();
}

void HitV5Sender::takeBack(const ComMessage& request) {
  inFlight_.fetch_sub(1);
  failedSend_.store(send_.load());
  keep({}, &request);
}

void HitV5Sender::adoptHits(const std::vector<ComMessage>& requests) {
  if (!requests.empty()) keep(requests, nullptr);
}

void HitV5Sender::keep(const std::vector<ComMessage>& older, const ComMessage* newer) {
  const size_t bound = hitBound();
  std::vector<ComMessage> over;
  {
    std::lock_guard<std::mutex> guard(enqueueLock_);
    kept_.insert(kept_.begin(), older.begin(), older.end());
    if (newer != nullptr) kept_.push_back(*newer);
    while (!kept_.empty() && static_cast<size_t>(queue_.size()) + kept_.size() > bound) {
      over.push_back(kept_.front());
      kept_.pop_front();
    }
  }
  for (const ComMessage& hit : over) dropped(&hit, kQueueFull);
}

void HitV5Sender::refused(const ComMessage& request, int httpStatus) {
  inFlight_.fetch_sub(1);
  // The sender removes the file.
  dropped(nullptr, "HitV5Sender - hit dropped, the collector refused it: HTTP " + std::to_string(httpStatus));
}

void HitV5Sender::delivered(const ComMessage& request) {
  inFlight_.fetch_sub(1);
}

void HitV5Sender::dropped(const ComMessage* request, const std::string& warning) {
  if (request != nullptr) request->cleanup();
  dropped_.fetch_add(1);
  ApplicationServices::logger().warning(warning);
}

void HitV5Sender::sendHitsAndStats(Zor::Context* ctx) {
  if (wiring_.registered && !wiring_.registered()) {
    holdUntilRegistered();
    wiring_.tasks->sendStats(ctx);
    reportDropped();
    return;
  }
  // A new send: its hits are worth a try again.
  send_.fetch_add(1);
  std::deque<ComMessage> again;
  {
    std::lock_guard<std::mutex> guard(enqueueLock_);
    again.swap(kept_);
  }
  if (!again.empty()) {
    ApplicationServices::logger().information("HitV5Sender - sending again " + std::to_string(again.size()) +
                                              " hits the collector did not take");
  }
  // Already completed, redacted and written: they go as they are, first.
  for (const ComMessage& request : again) {
    inFlight_.fetch_add(1);
    wiring_.link->sendClientMessage(request);
  }

  std::list<HitV5Details> hits;
  {
    std::lock_guard<std::mutex> guard(enqueueLock_);
    hits.splice(hits.end(), queue_);
  }
  for (HitV5Details& details : hits) {
    HitV5::PHitV5* hit = details.hit();
    if (hit == nullptr) continue;
    const Key::PRequestKeyV5& key = hit->public_metadata().request_key();
    if (!RequestKeyValidator::validate(key)) {
      ApplicationServices::logger().warning("HitV5Sender: Invalid request key - CN: " + key.class_name() +
                                            " MN: " + key.method_name() + " MD: " + key.method_desc());
      continue;
    }
    prepareHitToSend(ctx, *hit, details);
    handleDotnetMetadataFiles(*hit);
    inFlight_.fetch_add(1);
    wiring_.link->sendClientMessage(*hit, CollectorRestApi::HITV5, &HitV5Sender::hitV5Response, this);
    ApplicationServices::logger().information("HitV5Sender - sendClientMessage called for hitV5");
  }
  wiring_.tasks->sendStats(ctx);
  for (HitV5Details& details : hits) details.releaseSharedClasses(ctx);
  reportDropped();
}

void HitV5Sender::holdUntilRegistered() {
  const long long held = undeliveredHits();
  if (held > 0) {
    ApplicationServices::logger().information("HitV5Sender - holding " + std::to_string(held) +
                                              " hits until the collector accepts the agent's registration");
  }
}

void HitV5Sender::reportDropped() {
  const long long droppedNow = dropped_.load();
  const long long reported = droppedReported_.exchange(droppedNow);
  if (droppedNow > reported) {
    ApplicationServices::logger().warning("HitV5Sender - " + std::to_string(droppedNow - reported) +
                                          " hits dropped since the last report, " +
                                          std::to_string(droppedNow) + " in all");
  }
}

void HitV5Sender::prepareHitToSend(Zor::Context* ctx, HitV5::PHitV5& hit, HitV5Details& details) {
  const std::shared_ptr<const Censor> censor = redaction_.censor();
  Json* document = details.document();
  // Only a pool that is there is redacted: looking the member up by name
  // would add an empty one to the document.
  const auto* members = document != nullptr ? document->object() : nullptr;
  if (members != nullptr && members->count(kStringPool) != 0)
    censor->handleSnapshotStringPool((*document)[kStringPool]);

  HitV5::PHitV5PrivateAttachments* attachments = hit.mutable_private_attachments();
  censor->handleZazovizo(attachments->mutable_zazovizo_snapshot());
  censor->handleZozezuz(attachments->mutable_zozezuz_snapshot());

  HitV5::PHitV5Metadata* metadata = hit.mutable_public_metadata();
  // Taken mutable only where there is a text: a hit without a header gets
  // none.
  const HitV5::PHitV5MetadataHeader& header = metadata->hit_header();
  switch (hit.event_type()) {
    case Key::ET_DIRI:
      censor->handleSnapshotErrorMessage(
          metadata->mutable_hit_header()->mutable_diri_header()->mutable_diri_error_message(),
          mayBeCut(header.diri_header().diri_error_message()));
      break;
    case Key::ET_EXCEPTION:
      censor->handleSnapshotErrorMessage(
          metadata->mutable_hit_header()->mutable_exception_header()->mutable_exception_detail_message(),
          mayBeCut(header.exception_header().exception_detail_message()));
      break;
    // The patterns leave these messages alone; a secret of the command line
    // is no more to leave in them than anywhere else.
    case Key::ET_ROVUDA:
      if (header.rovuda_header().has_rovuda_message())
        censor->hideSecretsIn(
            metadata->mutable_hit_header()->mutable_rovuda_header()->mutable_rovuda_message(),
            mayBeCut(header.rovuda_header().rovuda_message()));
      break;
    case Key::ET_DOZED:
      if (header.dozed_header().has_dozed_message())
        censor->hideSecretsIn(metadata->mutable_hit_header()->mutable_dozed_header()->mutable_dozed_message(),
                              mayBeCut(header.dozed_header().dozed_message()));
      break;
    default:
      break;
  }

  if (document != nullptr) attachments->mutable_hit_data()->set_hit_data(document->serialize());
  ClassBytesEncoder::attachClassBytes(ctx, &hit, details.relevantClasses());

  wiring_.identity->fillAgentIdentifiers(metadata->mutable_identifiers());
  metadata->mutable_identifiers()->set_deployment_name(details.deploymentName());
}

void HitV5Sender::hitV5Response(const ComMessage& reply) {
  if (reply.error() != 0) {
    ApplicationServices::logger().error("HitV5Sender - Failed to send hitV5: " + reply.errorDescription());
  } else if (reply.httpStatus() >= 400) {
    ApplicationServices::logger().error("HitV5Sender - Failed to send hitV5: HTTP " +
                                        std::to_string(reply.httpStatus()));
  }
}
