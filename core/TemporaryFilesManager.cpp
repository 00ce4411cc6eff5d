#include "core/TemporaryFilesManager.h"

#include <list>
#include <system_error>
#include <utility>

#include "platform/ApplicationServices.h"
#include "platform/FileSystemUtil.h"
#include "platform/MirvaneLogger.h"

TemporaryFilesManager::TemporaryFilesManager(std::function<bool()> registered,
                                             std::function<void()> closeLogChannel)
    : registered_(std::move(registered)), closeLogChannel_(std::move(closeLogChannel)) {}

void TemporaryFilesManager::addFile(int policy, const std::string& path) {
  if (policy != DeletePolicies::Always && policy != DeletePolicies::IfRegistered) {
    ApplicationServices::logger().error("TFM:AF method was called with invalid value");
    return;
  }
  queues_[policy].enqueue(path);
}

void TemporaryFilesManager::performRemoval() {
  deleteFilesFromQueue(queues_[DeletePolicies::Always]);
  if (registered_ && registered_()) {
    // The log file is still written to until its channel is closed; a file
    // removed while open would swallow the last lines and keep its space.
    if (closeLogChannel_) closeLogChannel_();
    deleteFilesFromQueue(queues_[DeletePolicies::IfRegistered]);
  }
}

void TemporaryFilesManager::deleteFilesFromQueue(LockFreeQueue<std::string>& queue) {
  if (queue.empty()) return;
  std::list<std::string> paths;
  queue.flushInto(paths);
  for (const std::string& path : paths) {
    std::error_code error;
    const uintmax_t removed = FileSystemUtil::removeTree(path, error);
    // A part left behind is a failure even when some entries went.
    if (error) {
      ApplicationServices::logger().error("TFM: Failed to remove file " + path + ": " + error.message());
    } else if (removed > 0) {
      ApplicationServices::logger().information("TFM: removed " + path);
    }
    // Nothing removed and no error: the path was already gone.
  }
}

std::list<std::string> TemporaryFilesManager::pending(DeletePolicies::Values policy) {
  // Read by taking the queue's contents and putting them back in front.
  std::list<std::string> paths;
  queues_[policy].flushInto(paths);
  std::list<std::string> copy = paths;
  queues_[policy].splice(paths);
  return copy;
}
