#include "hits/HitV5Details.h"

#include <google/protobuf/arena.h>

#include "jvm/Class.h"
#include "platform/Json.h"
#include "platform/StringUtil.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Key.pb.h"

namespace {

google::protobuf::Arena* newArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return new google::protobuf::Arena(options);
}

}  // namespace

HitV5Details::HitV5Details() : arena_(newArena()) {}

HitV5Details::HitV5Details(const HitV5Details& other) {
  move(other);
}

HitV5Details& HitV5Details::operator=(const HitV5Details& other) {
  move(other);
  return *this;
}

HitV5Details::~HitV5Details() {
  freeAll();
}

void HitV5Details::freeAll() {
  freeContents();
  delete arena_;
  arena_ = nullptr;
}

void HitV5Details::move(const HitV5Details& other) {
  if (this == &other) return;
  // A record made by the constructor already owns an arena: overwriting it
  // would leak one arena per hit moved into a slot or out of the queue.
  freeAll();
  hit_ = other.hit_;
  document_ = other.document_;
  relevantClasses_ = other.relevantClasses_;
  arena_ = other.arena_;
  deploymentName_ = other.deploymentName_;
  other.hit_ = nullptr;
  other.document_ = nullptr;
  other.relevantClasses_ = nullptr;
  other.arena_ = nullptr;
}

void HitV5Details::nullify(HitV5Details& details) {
  details.hit_ = nullptr;
  details.document_ = nullptr;
  details.relevantClasses_ = nullptr;
  details.arena_ = nullptr;
}

void HitV5Details::init() {
  if (arena_ == nullptr) arena_ = newArena();
  hit_ = google::protobuf::Arena::CreateMessage<HitV5::PHitV5>(arena_);
  document_ = new Json();
  relevantClasses_ = new std::vector<Zor::Shared<Zor::Class>*>();
}

void HitV5Details::cleanup() {
  freeContents();
}

void HitV5Details::freeContents() {
  // The message lives on the arena: resetting it frees the message.
  if (arena_ != nullptr) arena_->Reset();
  hit_ = nullptr;
  delete document_;
  document_ = nullptr;
  delete relevantClasses_;
  relevantClasses_ = nullptr;
}

void HitV5Details::releaseSharedClasses(Zor::Context* ctx) {
  if (relevantClasses_ == nullptr) return;
  for (Zor::Shared<Zor::Class>* cls : *relevantClasses_) {
    if (cls == nullptr) continue;
    cls->release(ctx);
    delete cls;
  }
  relevantClasses_->clear();
}

std::string HitV5Details::hitVerboseInfo() const {
  const HitV5::PHitV5& hit = hit_ != nullptr ? *hit_ : HitV5::PHitV5::default_instance();
  const HitV5::PHitV5Metadata& metadata = hit.public_metadata();
  const Key::PRequestKeyV5& key = metadata.request_key();
  std::string info = "Evacuating hit: type: " + Key::PRequestType_Name(key.event_type()) +
                     ", class: " + key.class_name() + ", method: " + key.method_name() + key.method_desc() +
                     ", instruction: " + std::to_string(key.instruction_index()) +
                     ", stack hash: " + std::to_string(key.stack_hash()) +
                     ", event desc hash: " + std::to_string(key.event_desc_hash());
  switch (hit.event_type()) {
    case Key::ET_DIRI:
      info += ", log provider: " + metadata.hit_header().diri_header().diri_log_provider();
      break;
    case Key::ET_EXCEPTION: {
      const HitV5::PHitV5ExceptionHeader& header = metadata.hit_header().exception_header();
      info += ", caught: " + StringUtil::fromBoolean(header.is_caught()) +
              ", caught by 3rd party: " + StringUtil::fromBoolean(header.is_caught_by_3rd_party()) +
              ", swallowed: " + StringUtil::fromBoolean(header.is_swallowed());
      break;
    }
    default:
      break;
  }
  return info;
}
