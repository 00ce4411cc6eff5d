#pragma once

#include <atomic>
#include <string>

class JavaIntrinsicManager;

// The fields the agent adds to JDK classes: agent state, never application
// data, so the snapshot never writes them. The table is the intrinsic
// class set-up's own.
class BannedFields {
 public:
  // Set by the agent's wiring before any hit; null: no field is banned.
  static void install(const JavaIntrinsicManager* intrinsics);
  static bool isBannedField(const std::string& className, const std::string& name,
                            const std::string& descriptor);

 private:
  static std::atomic<const JavaIntrinsicManager*> intrinsics_;
};
