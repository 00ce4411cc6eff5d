#pragma once

#include <cstdint>

// The settings of the hit pipeline (their names begin with "v5-"): the
// encoders' test mode and slots, the cart amounts, the send queue's bound
// and the time-out of pending hits. Declared while the application object is
// built, before any settings are loaded.
class HitV5Config {
 public:
  // Declares the six settings in category "feature", sub-category "hitv5".
  // Declaring them again in the same registry keeps their ids.
  static void registerSettings();

  // Setting ids: -1 until registered, then the id within the setting's type.
  static int32_t HIT_V5_TEST_MODE_ENABLED;  // bool
  static int32_t MAX_ENCODING_SLOTS;        // int
  static int32_t CART_AMOUNTS;              // string
  static int32_t LOG_BENCHMARK;             // bool
  static int32_t QUEUE_MAX_SIZE;            // unsigned int
  static int32_t PENDING_HIT_TIMEOUT;       // long long (milliseconds)
};
