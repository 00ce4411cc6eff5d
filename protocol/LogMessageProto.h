#pragma once

// The collector record of a LogMessage. It lives with the protocol so that
// the platform layer, which owns LogMessage, links no protocol code.

#include "platform/LogMessage.h"

namespace Agent {
class PLogMessage;
}

// The protocol record: the level only when it is one the protocol knows,
// the admin subject only when there is one.
void fillProto(const LogMessage& message, Agent::PLogMessage& out);
