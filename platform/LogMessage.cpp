#include "platform/LogMessage.h"

#include "protocol/messages/Agent.pb.h"

void LogMessage::fillProto(Agent::PLogMessage& out) const {
  // A level outside the protocol's enumeration is left unset rather than sent
  // as a value the collector cannot read.
  if (static_cast<uint32_t>(level_) <= static_cast<uint32_t>(Fatal)) {
    out.set_level(static_cast<Agent::PLogMessage::PLogMessageLevel>(level_));
  }
  out.set_message(message_);
  if (!adminSubject_.empty()) out.set_admin_subject(adminSubject_);
}
