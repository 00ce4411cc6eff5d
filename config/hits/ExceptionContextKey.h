#pragma once

#include <string>

// The key under which a hit count is held per capture-engine hash key. Only
// `address` (the hash key) is filled by this agent; the two numbers and the
// text belong to the application extension's interface.
struct ExceptionContextKey {
  ExceptionContextKey() = default;
  explicit ExceptionContextKey(long long hashKey) : address(hashKey) {}

  // By address taken as unsigned when either address is set, else by the two
  // numbers; the text takes no part.
  bool operator<(const ExceptionContextKey& other) const {
    if (address != 0 || other.address != 0) {
      return static_cast<unsigned long long>(address) < static_cast<unsigned long long>(other.address);
    }
    if (first != other.first) return first < other.first;
    return second < other.second;
  }

  long long first = 0;
  long long second = 0;
  long long address = 0;
  std::string text;
};
