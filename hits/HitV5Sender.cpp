#include "hits/HitV5Sender.h"

#include <list>
#include <string>

#include "config/GlobalSettings.h"
#include "config/hits/HitV5Config.h"
#include "core/AgentServices.h"
#include "core/collector/CollectorTasks.h"
#include "hits/ClassBytesEncoder.h"
#include "hits/DuzaraCensorManager.h"
#include "hits/RequestKeyValidator.h"
#include "platform/Json.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/HitV5.pb.h"

namespace {

// The document's member that holds the string pool of the snapshot.
const char kStringPool[] = "stringPool";

}  // namespace

HitV5Sender::HitV5Sender(const DuzaraCensorManager& redaction) : redaction_(redaction) {}

void HitV5Sender::enqueueHit(HitV5Details details) {
  const unsigned int limit = GlobalSettings::find<unsigned int>(HitV5Config::QUEUE_MAX_SIZE);
  {
    std::lock_guard<std::mutex> guard(enqueueLock_);
    if (static_cast<unsigned int>(queue_.size()) <= limit) {
      queue_.push_back(std::move(details));
      return;
    }
  }
  ApplicationServices::logger().warning("HitV5Sender - hit dropped because queue max size was reached");
}

void HitV5Sender::sendHitsAndStats(Zor::Context* ctx) {
  std::list<HitV5Details> hits;
  {
    std::lock_guard<std::mutex> guard(enqueueLock_);
    hits.splice(hits.end(), queue_);
  }
  AgentServices* app = AgentServices::app.load();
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
    if (app == nullptr) continue;
    app->sendClientMessage(*hit, CollectorRestApi::HITV5, &HitV5Sender::hitV5Response);
    ApplicationServices::logger().information("sendClientMessage called for hitV5");
  }
  CollectorTasks::current().sendStats(ctx);
  for (HitV5Details& details : hits) details.releaseSharedClasses(ctx);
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
  switch (hit.event_type()) {
    case Key::ET_DIRI:
      censor->handleSnapshotErrorMessage(
          metadata->mutable_hit_header()->mutable_diri_header()->mutable_diri_error_message());
      break;
    case Key::ET_EXCEPTION:
      censor->handleSnapshotErrorMessage(
          metadata->mutable_hit_header()->mutable_exception_header()->mutable_exception_detail_message());
      break;
    default:
      break;
  }

  if (document != nullptr) attachments->mutable_hit_data()->set_hit_data(document->serialize());
  ClassBytesEncoder::attachClassBytes(ctx, &hit, details.relevantClasses());

  AgentServices* app = AgentServices::app.load();
  if (app != nullptr) app->fillAgentIdentifiers(metadata->mutable_identifiers());
  metadata->mutable_identifiers()->set_deployment_name(details.deploymentName());
}

void HitV5Sender::hitV5Response(const ComMessage& reply) {
  if (reply.error() != 0)
    ApplicationServices::logger().error("Failed to send hitV5: " + std::to_string(reply.error()));
}
