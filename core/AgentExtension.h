#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

namespace Zor {
class Context;
class Method;
}  // namespace Zor
struct ExceptionContextKey;

// The hooks by which the application calls the JVMTI side (AgentCallbacks)
// at fixed points of its life.
class AgentExtension {
 public:
  virtual ~AgentExtension() = default;
  // At the end of the start-up sequence.
  virtual void onPostInitialization() = 0;
  virtual void compileStats(std::map<ExceptionContextKey, long long>& stats) = 0;
  virtual void resetStats() = 0;
  virtual void resetRequestStats(const std::set<ExceptionContextKey>& keys) = 0;
  virtual void resetHitCounts() = 0;
  virtual void runGCIteration() = 0;
  virtual bool standardCompilation() = 0;
  virtual bool reqInvInstrument(Zor::Method& method, int index) = 0;
  virtual void collectReqInvValues(std::map<int, int>& values) = 0;
  virtual void contextInstrument(Zor::Method& method, bool flag) = 0;
  virtual void addVmInfoLines(Zor::Context* ctx, std::list<std::string>& lines) {}
  virtual void onTinyKeyBytes(const unsigned char* bytes, long long value) {}
};
