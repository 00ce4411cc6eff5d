#pragma once

// The application's state: every handler, native and agent thread reads it
// before it works. Dormancy is final.
struct AgentState {
  enum Type { Initial = 0, Dormant = 1, WaitingForSettings = 2, Enabled = 3, VmDeath = 4 };
};
