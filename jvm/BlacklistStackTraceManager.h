#pragma once

// Stack hashes that recur too often are blacklisted for a while, and the
// changes are published to the agent's Java side (BST.uSTTB). Marking and
// unmarking are cheap for any thread; publishing runs on one thread at a
// time (the agent's worker thread). Nothing in the agent marks a hash yet,
// so in a run nothing is published.

#include "jvm/Binding.h"
#include "platform/LocalStorageMap.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace Zor {

namespace Classes {
// com/dunmere/lorvik/agent/a/zor/BST: uSTTB(long[] added, long[] removed, int minutes).
#define ZOR_BST_ROWS(X) X(kUpdateBlacklist, staticMethod, "uSTTB", "([J[JI)V")
struct __BST : ClassBinding<__BST> {
  static constexpr const char* className = "com/dunmere/lorvik/agent/a/zor/BST";
  static const std::vector<Member>& members();
  ZOR_ROW_INDEXES(ZOR_BST_ROWS);
};
}  // namespace Classes

class BlacklistStackTraceManager {
 public:
  static constexpr unsigned int kMarksToBlacklist = 100;

  BlacklistStackTraceManager() = default;
  BlacklistStackTraceManager(const BlacklistStackTraceManager&) = delete;
  BlacklistStackTraceManager& operator=(const BlacklistStackTraceManager&) = delete;

  static BlacklistStackTraceManager* instance();

  // Binds BST once; true when bound.
  bool init(Context* ctx);
  // Counts one more mark; the 100th since the hash last left the blacklist
  // makes it pending. Hash 0 is ignored.
  void markStackHash(long long hash);
  // Makes the hash exempt from blacklisting for the rest of the process (at
  // the next publication). Hash 0 is ignored.
  void unmarkStackHash(long long hash);
  // Publishes what changed since the last call.
  void handlePending(Context* ctx);
  void handlePending(Context* ctx, long long nowMillis);

  // Whole minutes of a time-out in milliseconds, as the Java side takes it.
  static int timeoutMinutes(int timeoutMillis) { return timeoutMillis / 60000; }

  // For tests and diagnostics.
  bool isPending(long long hash) { return pending_.find(static_cast<unsigned long long>(hash)) != nullptr; }
  bool isExempt(long long hash) const { return exempt_.count(hash) != 0; }
  unsigned int marks(long long hash);
  // How many hashes wait in expiry buckets.
  size_t blacklisted() const;
  int timeoutMillis() const { return timeout_; }
  // The time-out, read from the configuration on the first publication.
  void setTimeoutMillis(int millis) { timeout_ = millis; }

 private:
  ZizoDude::LocalStorageMap markCounts_;
  ZizoDude::LocalStorageMap pending_;
  ZizoDude::LocalStorageMap unmarkRequests_;
  std::map<long long, std::vector<long long>> expiryBuckets_;
  std::set<long long> exempt_;
  int timeout_ = -1;
  bool timeoutLogged_ = false;
};

}  // namespace Zor
