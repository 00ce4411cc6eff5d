#pragma once

#include <string>

#include "platform/IPCLockImpl.h"

// An inter-process lock on a lock file of the configuration environment
// ("settings.lock", "temp.settings.lock", "entry-points.lock", "filters.lock",
// "data-redaction.lock"; each owner names its own).
class IPCLock : public IPCLockImpl {
 public:
  IPCLock(const std::string& name, bool unused) : IPCLockImpl(name, unused) {}
  IPCLock(const std::string& dir, const std::string& name, bool unused) : IPCLockImpl(dir, name, unused) {}
};
