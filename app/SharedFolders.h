#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class AgentSettings;
class HitV5Sender;
class MessageFolder;
class MirvaneLogger;
namespace ZizoDude {
class ProcessFolders;
}

// What the agent keeps in folders it shares with other processes: its
// message files in the temporary folder (MessageFolder) and its class
// folder in the class cache (ProcessFolders), each held by a lock for the
// process's life; and, once the agent talks to its collector, what ended
// processes left there: their unsent hits for the same collector sent
// again, those for another collector or account left for it, the rest
// removed, each with a line saying how many.
class SharedFolders {
 public:
  explicit SharedFolders(MirvaneLogger& logger);
  ~SharedFolders();
  SharedFolders(const SharedFolders&) = delete;
  SharedFolders& operator=(const SharedFolders&) = delete;

  // Start-up, before the process's first message file and its class folder
  // exist: takes the locks. `identity` names the collector and account
  // (identityOf); `classes` is the class cache's "classes" folder ("" when
  // there is none).
  void start(const std::string& identity, const std::string& classes, long pid);
  // The digest of what a hit's collector and account are made of: the
  // collector URL or endpoints and the token or organisation ids. Hits go
  // again only where they were going, and the lock file shows no secret.
  static std::string identityOf(const AgentSettings& settings);

  // The temporary folder's lock, to note retained requests in; null
  // before start() or without a temporary folder.
  MessageFolder* messages() const { return messages_.get(); }

  // The first call after the agent registered (later calls do nothing):
  // the hits of ended processes for the same collector go to `hits`, to be
  // sent with its next send; those for another collector or account stay
  // (MessageFolder); the other files of ended processes, and their class
  // folders, are removed.
  void sweepOnce(HitV5Sender& hits);

  // VM death, after the message files were removed: this process's class
  // folder and locks go, unless another process of the same id (in
  // another pid namespace) still uses them. Once: a process that ends
  // without VM death (a dormant or hibernated agent) does the same, without
  // a line, at its exit.
  void release();

 private:
  static void releaseAtExit();
  // `quiet`: at the process's exit, when the logger may be gone.
  void releaseOnce(bool quiet);

  MirvaneLogger& logger_;
  std::unique_ptr<MessageFolder> messages_;
  std::unique_ptr<ZizoDude::ProcessFolders> classes_;
  std::atomic<bool> swept_{false};
  std::atomic<bool> released_{false};
  std::mutex sweeping_;
};
