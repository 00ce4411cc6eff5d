#pragma once

// The instrumentation segments of a class that passes have reported and no
// method cache has taken yet: per method (name immediately followed by the
// descriptor), the ranges [start, end) of inserted code, ordered by start.
// A new pass over code that already holds inserted ranges is merged into
// the earlier ones (add). Changed and read only under the class cache's
// instrumentation lock.

#include <map>
#include <string>

#include "protocol/messages/Agent.pb.h"

class MethodCache;

class InstrumentationSegments {
 public:
  InstrumentationSegments() = default;
  InstrumentationSegments(const InstrumentationSegments&) = delete;
  InstrumentationSegments& operator=(const InstrumentationSegments&) = delete;

  // Merges one pass's segments of a method into its entry. The new
  // positions are in the code after the pass, the entry's in the code
  // before it. A message without segments changes nothing.
  void add(const Agent::PMethodInstrumentations& method);
  // Hands the entry of `key` to the cache (setInstrumentationSegments) and
  // erases it; nothing happens when there is no entry.
  void apply(const std::string& key, MethodCache& cache);
  void clear() { methods_.clear(); }
  bool empty() const { return methods_.empty(); }
  size_t size() const { return methods_.size(); }
  // The entry of a key, or null.
  const Agent::PMethodInstrumentations* find(const std::string& key) const;

 private:
  std::map<std::string, Agent::PMethodInstrumentations> methods_;
};
