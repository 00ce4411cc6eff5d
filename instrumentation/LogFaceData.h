#pragma once

// One record of a log site's data, kept by the log-site manager and listed
// on the method cache of the logging method (newest first). The method
// cache only links records; it never owns or frees them.
struct LogFaceData {
  LogFaceData* next = nullptr;
};
