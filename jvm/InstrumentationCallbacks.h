#pragma once

// What the class-load path asks of the agent: the instrumentations a class
// wants and their code visitors, the dynamic-instrumentation visitors, the
// string hash, the user's class filter and loader ids. Each answers its
// neutral value (0, null, -1, false) until the agent registers a callback.

#include "jvm/Callbacks.h"

#include <cstdint>
#include <string>

namespace Zor {
namespace VM {

class InstrumentationCallbacks {
 public:
  void registerInstrumentations(AgentInstrumentations* callback) { instrumentations_ = callback; }
  void registerAODIManagerProxy(AODIManagerProxy* proxy) { aodiProxy_ = proxy; }
  void registerHashCallback(HashCallback* callback) { hash_ = callback; }
  void registerFilter(InFilterCallback* filter, LoaderIdentifier* identifier) {
    filter_ = filter;
    loaderIdentifier_ = identifier;
  }

  int agentInstrumentations(const std::string& className) {
    return instrumentations_ != nullptr ? instrumentations_->agentInstrumentations(className) : 0;
  }
  // Whether the agent registered its instrumentations: without them no
  // method is given a feature visitor, and the class rewrite asks nothing.
  bool hasInstrumentations() const { return instrumentations_ != nullptr; }
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class& cls, int kind,
                                              const std::string& name, RUD::Method& method) {
    return instrumentations_ != nullptr
               ? instrumentations_->getInstrumentationVisitor(next, cls, kind, name, method)
               : nullptr;
  }
  bool mayVisitClass(const std::string& className) {
    return instrumentations_ != nullptr && instrumentations_->mayVisitClass(className);
  }
  int aodiVisitors() const { return aodiProxy_ != nullptr ? aodiProxy_->aodiVisitors() : -1; }
  int aodiVisitorId(int index) const { return aodiProxy_ != nullptr ? aodiProxy_->aodiVisitorId(index) : -1; }
  int getInstrumentationIndex(int visitor, const std::string& name, int index) {
    return aodiProxy_ != nullptr ? aodiProxy_->getInstrumentationIndex(visitor, name, index) : -1;
  }
  uint64_t hash(const std::string& text) { return hash_ != nullptr ? hash_->hash(text) : 0; }
  bool inFilter(const std::string& name, bool flag) {
    return filter_ != nullptr ? (*filter_)(name, flag) : false;
  }
  int loaderId(Loader& loader) { return loaderIdentifier_ != nullptr ? (*loaderIdentifier_)(loader) : -1; }

 private:
  AgentInstrumentations* instrumentations_ = nullptr;
  AODIManagerProxy* aodiProxy_ = nullptr;
  HashCallback* hash_ = nullptr;
  InFilterCallback* filter_ = nullptr;
  LoaderIdentifier* loaderIdentifier_ = nullptr;
};

}  // namespace VM
}  // namespace Zor
