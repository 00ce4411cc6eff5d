#pragma once

#include <cstdint>

// Bit numbers of a class cache's 32-bit state word (bit = 1 << value).
// Several subsystems coordinate through this one word, so every change of it
// is a single atomic bit operation.
namespace ClassStates {

enum Value : int {
  None = -1,
  RTSupUnreachableLogged = 2,
  Enqueued = 4,
  FailedClassDumped = 5,
  Blocked = 6,
  LoaderPatched = 7,
  WaitingForLoader = 8,
  AgentContext = 9,
  Diri = 10,
  Dozed = 11,
  Tlpk = 12,
  ClassLoaderPatcher = 13,
  ReqInv = 14,
  Zozezuz = 15,
  LogFace = 16,
  UnnamedFeature = 18,
  Amon = 19,
  ParamAnnotationsChecked = 20,
  HasParamAnnotations = 21,
  InvokeDynamicChecked = 22,
  HasInvokeDynamic = 23,
  InstrumentationLocked = 26,
  Removed = 27,
};

constexpr uint32_t mask(Value value) {
  return 1u << (static_cast<int>(value) % 32);
}

// The bits of the features that want a class rewritten: 9 to 16, 18, 19.
constexpr uint32_t kFeatureMask = 0xDFE00u;

}  // namespace ClassStates
