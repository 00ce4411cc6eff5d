#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jvm/Handles.h"

namespace google {
namespace protobuf {
class Arena;
}
}  // namespace google
namespace HitV5 {
class PHitV5;
}
namespace Zor {
class Class;
class Context;
}  // namespace Zor
class Json;

// The record of one finished hit on its way to the collector: the hit
// message on the record's own arena, the hit's JSON snapshot document, the
// classes whose bytes travel with the hit, and the deployment name recorded
// when the hit was prepared for sending.
//
// Exactly one record owns the message, document, class list and arena at a
// time: a record is moved, never copied; moving it transfers them (the
// deployment name is copied) and leaves the source empty, which lets the send
// queue hold records by value.
//
// The arena is a plain protobuf arena with the agent's block sizes (first
// block 256 bytes, largest 8192).
class HitV5Details {
 public:
  HitV5Details();
  // Frees what the target holds (its arena too), then takes `other`'s
  // message, document, class list and arena and copies its deployment name.
  HitV5Details(HitV5Details&& other) noexcept;
  HitV5Details& operator=(HitV5Details&& other) noexcept;
  HitV5Details(const HitV5Details&) = delete;
  HitV5Details& operator=(const HitV5Details&) = delete;
  ~HitV5Details();

  // Creates the hit message on the arena, an empty document and an empty
  // class list.
  void init();
  // Frees the message (the arena is reset and kept), the document and the
  // class list.
  void cleanup();
  // Deletes each class's global reference through ctx and empties the list.
  void releaseSharedClasses(Zor::Context* ctx);
  // The one line logged when the hit is queued: its request key, then the
  // caught/swallowed flags of an exception hit or the log provider of a log
  // event.
  std::string hitVerboseInfo() const;

  HitV5::PHitV5* hit() const { return hit_; }
  Json* document() const { return document_.get(); }
  std::vector<Zor::Shared<Zor::Class>*>* relevantClasses() const { return relevantClasses_.get(); }
  const std::string& deploymentName() const { return deploymentName_; }
  google::protobuf::Arena* arena() const { return arena_.get(); }
  void setDeploymentName(const std::string& name) { deploymentName_ = name; }

 private:
  void freeContents();
  void take(HitV5Details& other);

  // The message lives on the arena, which frees it.
  std::unique_ptr<google::protobuf::Arena> arena_;
  HitV5::PHitV5* hit_ = nullptr;
  std::unique_ptr<Json> document_;
  std::unique_ptr<std::vector<Zor::Shared<Zor::Class>*>> relevantClasses_;
  std::string deploymentName_;
};
