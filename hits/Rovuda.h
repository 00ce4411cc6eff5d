#pragma once

#include <string>

#include "hits/HitHandler.h"

namespace Zor {
class ObjectArray;
class Thread;
}  // namespace Zor
class HibernateManager;

// The entry of custom events raised by the application through the agent's
// Java side (the AH.iH native): runs a RovudaHandler on the calling thread
// and hands the Java side the hit's short link.
class Rovuda {
 public:
  // hibernation: whose closed custom-event handler turns every event away
  // (null: never closed). It must outlive this object.
  explicit Rovuda(HibernateManager* hibernation) : hibernation_(hibernation) {}
  // The managers the hits of custom events work with (the application's
  // hit wiring; null: a wiring with none, so no hit is recorded). It must
  // outlive every event.
  void setWiring(const HitHandler::Wiring* wiring) { wiring_ = wiring; }
  virtual ~Rovuda() = default;

  // The result of the hit's work(). link receives "@@@" and the hit's short
  // link when one was built, and is left alone otherwise. An event that was
  // forced, or admitted by the daily budget, and still not recorded is
  // logged; a budget's refusal is silent.
  virtual bool handleNewRovuda(Zor::Thread& thread, const std::string& frameworkId,
                               const std::string& clientId, const std::string& eventName,
                               const std::string& message, bool forceSnapshot, Zor::ObjectArray& extraContext,
                               std::string& link);

  static constexpr const char* SNAPSHOT_SEPARATOR = "@@@";

 private:
  HibernateManager* hibernation_;
  const HitHandler::Wiring* wiring_ = nullptr;
};
