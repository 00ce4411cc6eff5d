#include "instrumentation/BytecodeInspector.h"

#include "jvm/Class.h"
#include "platform/MirvaneLogger.h"
#include "platform/ApplicationServices.h"

BytecodeInspector::Detector BytecodeInspector::detector_ = &BytecodeInspector::detect;

bool BytecodeInspector::detect(Zor::ClassBytes&, int) {
  // The Java side's detection is not bound yet: nothing is found.
  return false;
}

bool BytecodeInspector::hasMethodParamAnnotations(Zor::Class& cls, ClassCache& cache, Zor::ClassBytes& bytes) {
  // The checked bit goes up before the Java call: a caller meanwhile gets
  // "not present" instead of a second call.
  if (cache.setState(ClassStates::ParamAnnotationsChecked)) return cache.hasState(ClassStates::HasParamAnnotations);
  const std::string& name = cache.name.empty() ? cls.internalName() : cache.name;
  if (detector_(bytes, ParamAnnotations)) {
    ApplicationServices::logger().information("BI/hMPA: " + name +
                                              " contains parameter annotations; preventing instrumentation (caching).");
    cache.setState(ClassStates::HasParamAnnotations);
    return true;
  }
  ApplicationServices::logger().information(
      "BI/hMPA: " + name + " has no parameter annotations; continuing instrumentation (caching).");
  cache.clearState(ClassStates::HasParamAnnotations);
  return false;
}

bool BytecodeInspector::hasInvokeDynamic(Zor::Class& cls, ClassCache& cache, Zor::ClassBytes& bytes) {
  if (cache.setState(ClassStates::InvokeDynamicChecked)) return cache.hasState(ClassStates::HasInvokeDynamic);
  if (!detector_(bytes, InvokeDynamic)) {
    cache.clearState(ClassStates::HasInvokeDynamic);
    return false;
  }
  const std::string& name = cache.name.empty() ? cls.internalName() : cache.name;
  ApplicationServices::logger().information("BI/hID: " + name +
                                            " contains invokedynamic; preventing instrumentation (caching).");
  cache.setState(ClassStates::HasInvokeDynamic);
  return true;
}
