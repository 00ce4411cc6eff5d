#pragma once

#include <string>

namespace Zor {
class Class;
}

// What the class-load manager asks of the retransformation queue. Least
// form until the queue exists: a blocked class gets its state bit (so the
// queue skips it once it exists), everything else is dropped.
class RetransformQueue {
 public:
  virtual ~RetransformQueue() = default;
  virtual void addBlockedClass(Zor::Class& cls);
  virtual void enqueueClass(Zor::Class& cls, const std::string& reason, int state) {}
  virtual void markFullOnLoadFinished() {}
};
