#pragma once

class AgentSettings;

// The settings the snapshot encoders read on every hit: the application's,
// or the defaults when there is none (the encoders' own tests).
class EncoderSettings {
 public:
  static const AgentSettings& get();
};
