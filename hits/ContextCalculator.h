#pragma once

// Execution contexts: the entry method of the work a hit happened in (a
// request handler, say), and the hash that tells hits under different entry
// points apart. This is the class-file half, used while a class is rewritten:
// it runs on the class-loading thread, on the class-file model alone, and
// touches no shared state. The hash goes through the JVM layer's hash
// callback, which is the application's universal 64-bit hash, so a method's
// 32-bit hash here is the low half of its 64-bit context hash at hit time.

#include <set>
#include <string>

#include "hits/ContextDescriptor.h"
#include "hits/ContextType.h"

namespace RUD {
class Method;
struct ClassModifiers;
struct MethodModifiers;
}  // namespace RUD

class ContextCalculator {
 public:
  using NameSet = std::set<std::string>;

  // Flags that keep a class from holding strong contexts: interface,
  // abstract, synthetic, annotation, enum.
  static constexpr unsigned POTENTIAL_CLASS_MASK = 0x7600;
  // Flags that keep a method from being a strong context: private, static,
  // bridge, native, synthetic.
  static constexpr unsigned POTENTIAL_METHOD_MASK = 0x114a;

  // The kind and the 32-bit hash of a method of a class being rewritten,
  // with the entry-point sets of the JVM layer's configuration.
  static ContextDescriptor getContextHash(RUD::Method& method);
  // The 64-bit hash of "<internal class name>.<name><descriptor>".
  static long long createContextHash(RUD::Method& method);
  static std::string contextText(RUD::Method& method);

  static ContextType::Value calculateTypeOfContext(bool potential, bool prioritized, bool deprioritized);

  static bool isPrioritized(RUD::Method& method);
  static bool isDeprioritized(RUD::Method& method);
  // True when the method's class is named in classes, or its package (the
  // internal name up to its last "/") begins with an entry of packages.
  static bool isMatchToSets(RUD::Method& method, const NameSet& classes, const NameSet& packages);

  static bool isPotentialContext(RUD::ClassModifiers& classFlags, RUD::Method& method);
  static bool isPotentialClass(RUD::ClassModifiers& classFlags);
  static bool isPotentialMethod(const RUD::MethodModifiers& methodFlags);
};
