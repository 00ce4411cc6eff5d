#include "hits/HitV5Details.h"

#include <google/protobuf/arena.h>

#include "jvm/Class.h"
#include "platform/Json.h"
#include "protocol/messages/HitV5.pb.h"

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
  if (this != &other) {
    freeContents();
    delete arena_;
    arena_ = nullptr;
    move(other);
  }
  return *this;
}

HitV5Details::~HitV5Details() {
  freeContents();
  delete arena_;
}

void HitV5Details::move(const HitV5Details& other) {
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
