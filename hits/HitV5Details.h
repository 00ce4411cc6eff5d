#pragma once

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
// time: copying or assigning a record transfers them (the deployment name is
// copied) and leaves the source empty, which lets the send queue hold
// records by value.
//
// The arena is a plain protobuf arena with the agent's block sizes (first
// block 256 bytes, largest 8192).
class HitV5Details {
 public:
  HitV5Details();
  HitV5Details(const HitV5Details& other);
  HitV5Details& operator=(const HitV5Details& other);
  ~HitV5Details();

  // Creates the hit message on the arena, an empty document and an empty
  // class list.
  void init();
  // Frees the message (the arena is reset and kept), the document and the
  // class list.
  void cleanup();
  // Frees what the record holds (its arena too), then takes `other`'s
  // message, document, class list and arena and copies its deployment name.
  void move(const HitV5Details& other);
  // Forgets the record's pointers without freeing anything.
  static void nullify(HitV5Details& details);
  // Deletes each class's global reference through ctx and empties the list.
  void releaseSharedClasses(Zor::Context* ctx);
  // The one line logged when the hit is queued: its request key, then the
  // caught/swallowed flags of an exception hit or the log provider of a log
  // event.
  std::string hitVerboseInfo() const;

  HitV5::PHitV5* hit() const { return hit_; }
  Json* document() const { return document_; }
  std::vector<Zor::Shared<Zor::Class>*>* relevantClasses() const { return relevantClasses_; }
  const std::string& deploymentName() const { return deploymentName_; }
  google::protobuf::Arena* arena() const { return arena_; }
  void setDeploymentName(const std::string& name) { deploymentName_ = name; }

 private:
  void freeContents();
  void freeAll();

  // Mutable: a copy made from a const reference still takes them.
  mutable HitV5::PHitV5* hit_ = nullptr;
  mutable Json* document_ = nullptr;
  mutable std::vector<Zor::Shared<Zor::Class>*>* relevantClasses_ = nullptr;
  std::string deploymentName_;
  mutable google::protobuf::Arena* arena_ = nullptr;
};
