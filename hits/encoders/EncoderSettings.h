#pragma once

#include <cstdint>

class AgentSettings;

// The settings the snapshot encoders read, taken from the agent settings
// once as a hit starts and handed to the encoders with the hit's context.
struct EncoderSettings {
  int32_t maxRecursionDepth = 0;
  int32_t maxArrayEncodingSize = 0;
  int32_t maxStringEncodingSize = 0;
  bool keepVoidWalk = false;
  bool verboseDiag = false;
  bool debugLde = false;
  bool ldeLogLocals = false;
  // "v5-hit-test-mode-enabled": the document is logged for the tester and
  // the event's object is not encoded.
  bool testMode = false;
  // With the capture engine on, the catch site sets the catch frame.
  bool engineOn = false;
  // The capture engine's "roz-no-locals" or "roz-empty-frame": frames keep
  // their place and their flags, but no local value is recorded.
  bool noLocals = false;

  static EncoderSettings read(const AgentSettings& settings);
  // The fields that come from the agent settings alone; the others keep
  // their zero values.
  static EncoderSettings fromSettings(const AgentSettings& settings);
  // Reads the fields that come from elsewhere (the registry, the capture
  // engine's switch, the JVM layer's configuration).
  void readOthers();
  // Those of the settings' defaults (no application, the encoders' own
  // tests).
  static EncoderSettings defaults();
};
