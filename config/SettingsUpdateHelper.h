#pragma once

#include <atomic>
#include <string>

#include <google/protobuf/message_lite.h>

// Tells, per kind of settings pushed by the collector, whether a message
// differs from the last one seen of its kind; records which of the mandatory
// kinds are in place and tells the application once all of them are; and
// writes the line naming the kinds an update changed.
class SettingsUpdateHelper {
 public:
  // Kinds are bit values: the same value names the kind in every operation.
  enum Kind {
    FILTERS = 1,
    DUZARA = 2,
    AGENT_SETTINGS = 16,
    PRIORITIZED_ENTRY_POINTS = 32,
    IGNORED_EXCEPTIONS = 64,
    LIVE_DEBUGGING = 128,
  };

  // True when the message is the first of its kind or its wire form differs
  // from the last one seen; the message becomes the last one seen either
  // way, so returning to an earlier content counts as a change again.
  template <class Message>
  static bool settingUpdated(int kind, const Message& message) {
    return messageUpdated(kind, message);
  }

  // Records that the settings of `kind` are in place (FILTERS, DUZARA and
  // AGENT_SETTINGS are the mandatory ones; others mark nothing). Whenever all
  // three are in place, tells the application.
  static void settingsInitialized(int kind);

  // "Updated Settings: [ " + the word of each kind in `mask` + "]", at
  // information level in the agent log.
  static void printUpdatedSettings(int mask);
  static std::string updatedSettingsText(int mask);

  // Forgets the messages seen and the kinds in place, for a process that
  // starts its settings anew (tests).
  static void reset();

 private:
  static bool messageUpdated(int kind, const google::protobuf::MessageLite& message);

  static std::atomic<bool> _agentSettingsInitialized;
  static std::atomic<bool> _filtersInitialized;
  static std::atomic<bool> _duzaraInitialized;
};
