#pragma once

#include <functional>
#include <list>
#include <string>

#include "platform/LockFreeQueue.h"

// When a registered temporary path is removed at VM death.
struct DeletePolicies {
  enum Values : int {
    // Always removed.
    Always = 0,
    // Removed only when the agent registered with the collector: an agent
    // that never reached it keeps its log files for diagnosis.
    IfRegistered = 1,
  };
  // The number of policies; not a policy.
  static constexpr int COUNT = 2;
};

// The files and folders the agent creates for its own use, registered from
// any thread and removed once, on the thread that handles VM death.
//
// Removal never follows a symbolic link: a link found at a registered path
// or inside a registered folder is removed itself, and what it points to is
// left alone (FileSystemUtil::removeTree).
class TemporaryFilesManager {
 public:
  // `registered` answers whether the agent registered with the collector;
  // `closeLogChannel` closes the agent log file before its paths go.
  TemporaryFilesManager(std::function<bool()> registered, std::function<void()> closeLogChannel);
  TemporaryFilesManager(const TemporaryFilesManager&) = delete;
  TemporaryFilesManager& operator=(const TemporaryFilesManager&) = delete;

  // Queues `path` under `policy`; any other value than the two policies is
  // refused with an error line and registers nothing.
  void addFile(int policy, const std::string& path);
  // The VM-death pass: the paths always removed, then, when registered, the
  // log channel closed and the paths removed only then.
  void performRemoval();
  // Removes the paths of one queue, emptying it.
  void deleteFilesFromQueue(LockFreeQueue<std::string>& queue);

  // The paths waiting under `policy`, in order (start-up checks and tests).
  std::list<std::string> pending(DeletePolicies::Values policy);

 private:
  std::function<bool()> registered_;
  std::function<void()> closeLogChannel_;
  LockFreeQueue<std::string> queues_[DeletePolicies::COUNT];
};
