#pragma once

#include <string>

// One registered log site, kept by the log-site manager and listed on the
// method cache of the method holding the logging call (newest first). The
// method cache only links records; it never owns or frees them, and the
// manager keeps every record for the life of the process.
struct LogFaceData {
  LogFaceData(int siteId, long long hash, std::string invocation, int count)
      : id(siteId), contextHash(hash), methodInvocation(std::move(invocation)), invocationCount(count) {}

  // The site's log-face id (1 up to the limit).
  const int id;
  // The request context hash of the hit that registered the site.
  const long long contextHash;
  // The logging method the site calls: class + "." + name + descriptor.
  const std::string methodInvocation;
  // Which call of that method reference in the method it is, counted from
  // the method start (1 for the first).
  const int invocationCount;
  LogFaceData* next = nullptr;
};
