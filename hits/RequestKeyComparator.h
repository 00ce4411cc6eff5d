#pragma once

// The request-key orders sit with the protocol's messages, so that the
// capture engine's counters in the configuration layer can key their maps by
// them too.
#include "protocol/RequestKeyComparator.h"
