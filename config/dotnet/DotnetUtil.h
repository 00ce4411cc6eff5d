#pragma once

#include <cstdint>
#include <string>
#include <vector>

class HitErrorMonitor;
namespace HitV5 {
class PHitV5MetadataFrame;
}
namespace Zor {
class Method;
class StackFrame;
}  // namespace Zor

// Helpers of the .NET flavour that live in the shared core: .NET names, the
// IIS application pool of the process and its admission rule, the
// crash-dumps report and .NET frame details. Callers use them on the .NET
// platform only.
class DotnetUtil {
 public:
  // The suffix the C# compiler gives the field behind an auto-property.
  static const std::string PROPERTY_FIELD_END;

  static std::string canonicalize(const std::string& name);
  // "<Name>k__BackingField" gives "Name"; any other name is kept.
  static std::string backingFieldName(const std::string& name);

  // The word after "-ap" on an IIS worker ("w3wp.exe") command line; empty
  // otherwise.
  static std::string findAppPoolName();
  static std::string findAppPoolName(const std::vector<std::string>& commandLine);
  // The app pool name, else the file name of the first non-empty argument.
  static std::string findAgentName();
  static std::string findAgentName(const std::vector<std::string>& commandLine);
  // Whether the agent may work in this IIS application pool.
  static bool isApprovedApp();
  static bool isApprovedApp(const std::vector<std::string>& commandLine);

  // Reports the crash-dumps folder in the agent log when it changed since the
  // last call. Worker thread only.
  static void logDumpsFolder();
  static void logDumpsFolder(const std::string& path);

  static void fillDotnetFrameDetails(Zor::StackFrame& frame, HitV5::PHitV5MetadataFrame& out,
                                     HitErrorMonitor& errors);
  // -1: no checksum on this platform.
  static int64_t getDotnetPeCheckSum(Zor::Method& method);
};
