#pragma once

// Reports every thrown exception to the agent right before the throw
// ("EHh", the start of every exception hit), and brackets the construction
// of protected exception classes with "EHieNCC" and "EHdeNCC", so that the
// Java side knows a throw inside such a constructor belongs to it.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "instrumentation/visitors/InsertedLimits.h"

class InsertedReferences;

class AthrowVisitor : public InsertingVisitor {
 public:
  // threadRoute: call the forwarders of java/lang/Thread instead of N.
  explicit AthrowVisitor(bool threadRoute);
  AthrowVisitor(RUD::CodeVisitor& next, bool threadRoute);
  ~AthrowVisitor() override;

  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) override;
  using RUD::CodeVisitor::invoke;
  void throwException() override;
  // The class's inserted references, shared by its methods' visitors.
  void useReferences(InsertedReferences* references) { references_ = references; }

  // The protected set is filled once, before the first class is
  // transformed, and only read afterwards (without a lock).
  static void addProtectedException(const std::string& internalName);
  static bool isProtected(std::string_view internalName);

 private:
  void callHook(const char* name, const char* descriptor);
  static std::set<std::string, std::less<>>& protectedExceptions();

  bool threadRoute_;
  InsertedReferences* references_ = nullptr;
};
