#include "protocol/LogMessageProto.h"

#include "protocol/messages/Agent.pb.h"

void fillProto(const LogMessage& message, Agent::PLogMessage& out) {
  // A level outside the protocol's enumeration is left unset rather than sent
  // as a value the collector cannot read.
  if (static_cast<uint32_t>(message.level()) <= static_cast<uint32_t>(LogMessage::Fatal)) {
    out.set_level(static_cast<Agent::PLogMessage::PLogMessageLevel>(message.level()));
  }
  out.set_message(message.message());
  if (!message.adminSubject().empty()) out.set_admin_subject(message.adminSubject());
}
