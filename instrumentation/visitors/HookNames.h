#pragma once

// The classes and members that code inserted by the capture engine calls.
// Classes rewritten before VM init cannot reach the agent's hook classes yet
// (the agent's Java side is not ready, and JDK modules do not read the boot
// class path's unnamed module until VM init adds that), so under the Thread
// route they call forwarders of the same name and descriptor that the
// transformer adds to java/lang/Thread instead.

namespace HookNames {

inline constexpr const char* kHookClass = "com/dunmere/lorvik/agent/a/zor/N";
inline constexpr const char* kThreadClass = "java/lang/Thread";
inline constexpr const char* kThrowableClass = "java/lang/Throwable";

inline constexpr const char* kThrowableArgument = "(Ljava/lang/Throwable;)V";
inline constexpr const char* kNoArguments = "()V";

inline constexpr const char* kThrowSite = "EHh";
inline constexpr const char* kProtectedConstructionStart = "EHieNCC";
inline constexpr const char* kProtectedConstructionEnd = "EHdeNCC";
inline constexpr const char* kProtectedConstructed = "EHcH";
inline constexpr const char* kUncaught = "CHhTU";

// The owner of a hook call: java/lang/Thread under the Thread route, else N.
inline const char* hookOwner(bool threadRoute) {
  return threadRoute ? kThreadClass : kHookClass;
}

}  // namespace HookNames
