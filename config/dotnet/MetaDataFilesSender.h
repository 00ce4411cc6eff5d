#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "protocol/messages/Util.pb.h"

class ComMessage;

// Sends a .NET assembly and its symbol file to the collector, once per
// assembly and process. Used on the .NET platform only. Not thread-safe: one
// caller at a time.
class MetaDataFilesSender {
 public:
  MetaDataFilesSender() = default;
  virtual ~MetaDataFilesSender() = default;
  MetaDataFilesSender(const MetaDataFilesSender&) = delete;
  MetaDataFilesSender& operator=(const MetaDataFilesSender&) = delete;

  // The symbol file first, then the assembly; nothing when this assembly was
  // sent before (also when that send failed: it is not retried).
  void sendMetaDataFiles(const std::string& pePath, const std::string& pdbPath, int64_t peGuidChecksum);

  static void sendMetaDataFile(const std::string& path, Util::PDotnetMetaDataFileType type,
                               int64_t peGuidChecksum);
  static void sendMetaDataCallback(const ComMessage& reply);

 private:
  std::set<std::string> sentFiles_;
};
