#pragma once

// The interfaces through which the layer calls back into the agent. The layer
// only declares and calls them; the agent core, the class filters and the
// verbose diagnostics logger implement them.

#include <cstdint>
#include <string>

namespace RUD {
// The class-file library's visitor and method model; the layer only passes
// them through.
class CodeVisitor;
class Method;
}  // namespace RUD

namespace Zor {

class Class;
class Loader;
class Stack;

class LogCallback {
 public:
  virtual ~LogCallback() {}
  // The flag is passed through unchanged: true sends the message to the
  // collector's view of the agent, false writes it to the agent log.
  virtual void zorWarn(const std::string& text, bool flag) = 0;
  virtual void zorError(const std::string& text, bool flag) = 0;
  virtual void zorInfo(const std::string& text, bool flag) = 0;
  virtual void bytesLoadedTime(unsigned long long ms) = 0;
};

class AgentInstrumentations {
 public:
  virtual ~AgentInstrumentations() {}
  // The bit set of instrumentations wanted for a class (0 for none).
  virtual int agentInstrumentations(const std::string& className) = 0;
  // The visitor to put in front of the given one, or null.
  virtual RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Class& cls, int kind,
                                                      const std::string& name, RUD::Method& method) {
    return nullptr;
  }
  // Whether getInstrumentationVisitor may give a visitor for some method of
  // the class: when not, the class rewrite asks it for none of them.
  virtual bool mayVisitClass(const std::string& className) { return true; }
};

class AODIManagerProxy {
 public:
  virtual ~AODIManagerProxy() {}
  virtual int aodiVisitors() const = 0;
  virtual int aodiVisitorId(int index) const = 0;
  virtual int getInstrumentationIndex(int visitor, const std::string& name, int index) = 0;
};

class DiagLoggerCallback {
 public:
  virtual ~DiagLoggerCallback() {}
  virtual void* createLoggerObject() = 0;
  virtual void flushAndDeleteLoggerObject(void* logger) = 0;
  virtual void logToDiag(void* logger, int value) = 0;
  virtual void logToDiag(void* logger, long long value) = 0;
  virtual void logToDiag(void* logger, const char* text) = 0;
  virtual void logToDiag(void* logger, Stack& stack) = 0;
};

class HashCallback {
 public:
  virtual ~HashCallback() {}
  virtual uint64_t hash(const std::string& text) = 0;
};

class InFilterCallback {
 public:
  virtual ~InFilterCallback() {}
  // Whether a class name lies inside the user's filter.
  virtual bool operator()(const std::string& className, bool flag) = 0;
};

class LoaderIdentifier {
 public:
  virtual ~LoaderIdentifier() {}
  // A small integer id of a class loader.
  virtual int operator()(Loader& loader) = 0;
};

}  // namespace Zor
