#pragma once

// The state word's bits are shared with the retransformation queue of the
// agent core, which declares them.
#include "core/worker/ClassStates.h"
