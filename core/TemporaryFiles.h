#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The agent's temporary files, removed at the end according to their policy.
//
// Least form: it keeps the registrations and removes nothing. Replaced by
// the temporary-files manager.
class TemporaryFiles {
 public:
  enum DeletePolicies { Always = 0, IfRegistered = 1 };

  void registerFile(const std::string& path, DeletePolicies policy) {
    std::lock_guard<std::mutex> guard(lock_);
    files_.emplace_back(path, policy);
  }
  std::vector<std::pair<std::string, DeletePolicies>> registered() const {
    std::lock_guard<std::mutex> guard(lock_);
    return files_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, DeletePolicies>> files_;
};
