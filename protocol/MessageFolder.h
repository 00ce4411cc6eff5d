#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/ComMessage.h"

namespace ZizoDude {
class ProcessLock;
}

// The message files (ComMessage) in the temporary folder that this process
// shares with others, and what becomes of the files of processes that
// ended without removing theirs (killed, or out of power).
//
// Each process holds the lock "kavrin.quenta.<pid>.lock" in the folder
// (ZizoDude::ProcessLock) from before its first message file to its end, so
// the lock, not the process id, tells whether the files of an id belong to
// a process that runs: ids are reused, and a process in another pid
// namespace sharing the folder has an id that means nothing here.
//
// The lock file also says which files are worth sending again, and where
// to: every process writes its identity (the collector and the account its
// requests are for, as a digest) and a line per retained request (one kept
// until delivered, a hit) when its file is made. A later process of the same
// identity that finds such a file of an ended process makes it its own and
// sends it. A process of another identity (another collector or account;
// hosts report under several) leaves it, and the lock file's lines that
// name it, for that identity's next start. A file older than a day, or a
// line or file that cannot be read, is removed, whoever finds it. Every
// other file of an ended process is removed, and its lock once it names no
// file left. The files of a process that runs are never touched.
//
// Lines of the lock file, one per fact:
//   <instance> collector <identity>
//   <instance> retained <inode> <collector path> <file name>
// where <instance> tells apart processes that had the same id (the lock is
// shared by all processes of an id that run at once, in different
// namespaces) and <inode> the file from a later one under the same name.
class MessageFolder {
 public:
  // A retained request whose file is older than this is not sent again.
  static constexpr std::chrono::hours MAX_AGE{24};

  // Takes this process's lock on its id's message files, in the folder
  // ComMessage writes to. `identity` is written to the lock file as given:
  // a digest, never a secret. When the lock cannot be taken the process
  // runs without (its files fall back to the process-id rule of processes
  // without a lock) and sweep() does nothing.
  explicit MessageFolder(const std::string& identity);
  ~MessageFolder();
  MessageFolder(const MessageFolder&) = delete;
  MessageFolder& operator=(const MessageFolder&) = delete;

  bool holding() const { return lock_ != nullptr; }
  // Records a retained request of this process, once its file exists. Any
  // thread.
  void noteRetained(const ComMessage& request);

  // What a sweep did.
  struct Swept {
    // Retained requests on the sweep's path of ended processes of the same
    // identity, now this process's (moved, recorded, with the retainer).
    std::vector<ComMessage> adopted;
    // Retained requests on the path of another identity, left in place
    // for it.
    int leftForOthers = 0;
    // Retained requests on the path removed unsent, by the reason.
    int tooOld = 0;
    int unreadable = 0;
    // Other files of ended processes removed.
    int removed = 0;
  };
  // Handles the files of every process id in the folder whose processes
  // ended, this process's own id included (a process that had it before):
  // retained requests on `path` as above, with `callback` and `retainer`;
  // everything else removed, but the files left for another identity. Ids
  // without a lock file (a process of an older agent) count as ended when
  // no process of the id runs here.
  Swept sweep(const std::string& path, ComMessage::Callback callback, ComMessage::Retainer* retainer);

  // At the process's end, after its message files were removed: removes
  // the lock file, unless another process of the same id holds it.
  void release();

  // The lock file of a process id in the folder.
  static std::string lockPath(const std::string& folder, long pid);

 private:
  struct Retained;
  struct Ended;

  // Settles the files of ended processes whose lock lines are `lockText`;
  // the lock lines that still name files left for another identity.
  std::string settle(const std::string& lockText, const std::vector<std::string>& files,
                     const std::string& path, ComMessage::Callback callback, ComMessage::Retainer* retainer,
                     Swept& out);
  // Both with lockUse_ held.
  void appendRetained(const ComMessage& request);
  void compactIfLarge();

  std::string folder_;
  std::string identity_;
  std::string instance_;
  long pid_;
  std::unique_ptr<ZizoDude::ProcessLock> lock_;
  std::mutex lockUse_;
  size_t written_ = 0;
};
