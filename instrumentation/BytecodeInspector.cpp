#include "instrumentation/BytecodeInspector.h"

#include "jvm/Array.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/ContextState.h"
#include "jvm/Method.h"
#include "jvm/Thread.h"
#include "jvm/classes/AgentClasses.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

BytecodeInspector::Detector BytecodeInspector::detector_ = &BytecodeInspector::detect;

namespace {

// Position of d([BI)Z in the binding of the agent's class instrumentor.
constexpr size_t kDetectMethod = 3;

}  // namespace

bool BytecodeInspector::detect(Zor::ClassBytes& bytes, int type) {
  using Zor::Classes::ClassInstrumentor;
  Zor::Array<Zor::Byte>& array = bytes.bytes();
  Zor::Context* ctx = bytes.context();
  if (array == Zor::Null || !ClassInstrumentor::_initialized ||
      ClassInstrumentor::methods.size() <= kDetectMethod) {
    ApplicationServices::logger().error("BI/d: failed detection for type " + std::to_string(type) +
                                        " (byte array): (" + std::to_string(array.size()) + " bytes)");
    return true;
  }
  bool found = false;
  bool failed = false;
  {
    // Marks the thread for the agent's Java side, so that exceptions thrown
    // inside the detection are not captured as the application's.
    Zor::Thread current(ctx);
    Zor::Classes::ScopedRTSupExPrevention prevention(current);
    auto* d = static_cast<Zor::StaticBooleanMethod*>(ClassInstrumentor::methods[kDetectMethod]);
    found = (*d)(ctx, array.reference(), static_cast<jint>(type));
    // Checked and cleared before the mark is taken down: JNI allows no
    // field write while the call's exception is pending.
    failed = Zor::ContextState::clearError(ctx);
  }
  if (failed) {
    // A failed detection counts as present: the class is left alone.
    ApplicationServices::logger().error("BI/d : failed detection for type " + std::to_string(type) +
                                        " (error): (" + std::to_string(array.size()) + " bytes)");
    return true;
  }
  return found;
}

bool BytecodeInspector::hasMethodParamAnnotations(Zor::Class& cls, ClassCache& cache,
                                                  Zor::ClassBytes& bytes) {
  // The checked bit goes up before the Java call: a caller meanwhile gets
  // "not present" instead of a second call.
  if (cache.setState(ClassStates::ParamAnnotationsChecked))
    return cache.hasState(ClassStates::HasParamAnnotations);
  const std::string& name = cache.name.empty() ? cls.internalName() : cache.name;
  if (detector_(bytes, ParamAnnotations)) {
    ApplicationServices::logger().information(
        "BI/hMPA: " + name + " contains parameter annotations; preventing instrumentation (caching).");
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
