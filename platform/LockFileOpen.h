#pragma once

#include <string>

namespace ZizoDude {

// Opens a lock file in a folder that other processes (and other users) may
// write to: never through a symbolic link (O_NOFOLLOW), never inherited by a
// program this process runs (O_CLOEXEC, or a child would keep the lock held
// after this process let go), and when made here, readable and writable by
// the owner alone. `flags` adds the access mode and the like (O_RDWR,
// O_APPEND). With `create` a missing file is made (O_EXCL: a file another
// process made first is opened as it is, and `*created` stays false).
// -1 on failure, with errno set.
int openLockFile(const std::string& path, int flags, bool create, bool* created = nullptr);

}  // namespace ZizoDude
