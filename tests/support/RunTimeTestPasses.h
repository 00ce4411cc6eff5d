#pragma once

// Passes of the run-time class rewrite that tests install for a kind of
// their own (RunTimeClassPass::installPass), each showing one thing about
// the rewrite's road:
//  - ContextPassRecord: records what reached the rewrite, changes nothing;
//  - insertNops: 10 nops before instruction 10 and 5 before instruction 25
//    of every listed method: segments [10, 20) and [35, 40) of the new code;
//  - bumpConstants: every int constant of the listed methods (of every
//    method when none is listed, as for a feature, whose input lists none)
//    grows by 100, a change that inserts no instruction.

#include <string>
#include <vector>

#include "instrumentation/RunTimeClassPass.h"
#include "instrumentation/visitors/InstructionCountingVisitor.h"
#include "instrumentation/visitors/SegmentRecorder.h"

namespace runtime_test_passes {

struct ContextPassRecord {
  static inline std::vector<std::string> seen;
  static inline int kind = -1;
  static inline bool flag = false;

  static void reset() {
    seen.clear();
    kind = -1;
    flag = false;
  }
  // "method|value|mark" for each target method of the class.
  static RUD::CodeVisitor* pass(RUD::CodeVisitor&, SegmentRecorder&, RUD::Method&,
                                const RunTimeClassPass::Request& request, const std::string&,
                                const std::string& methodKey) {
    kind = request.kind;
    flag = request.flag;
    if (const RunTimeClassPass::Target* target = request.find(methodKey)) {
      seen.push_back(methodKey + "|" + std::to_string(target->value) + "|" +
                     (target->mark ? "true" : "false"));
    }
    return nullptr;
  }
};

// Counts the method's own instructions and puts nops in front of two of them.
class NopInserter : public InstructionCountingVisitor {
 public:
  NopInserter(RUD::CodeVisitor& next, SegmentRecorder& segments)
      : InstructionCountingVisitor(next), segments_(segments) {}

 protected:
  void beforeInstruction() override {
    const int nops = count() == 10 ? 10 : count() == 25 ? 5 : 0;
    if (nops == 0) return;
    segments_.open();
    for (int i = 0; i < nops; ++i) next->nop();
    segments_.close();
  }

 private:
  SegmentRecorder& segments_;
};

inline RUD::CodeVisitor* insertNops(RUD::CodeVisitor& next, SegmentRecorder& segments, RUD::Method&,
                                    const RunTimeClassPass::Request& request, const std::string&,
                                    const std::string& methodKey) {
  return request.find(methodKey) != nullptr ? new NopInserter(next, segments) : nullptr;
}

class ConstantBumper : public RUD::CodeVisitor {
 public:
  explicit ConstantBumper(RUD::CodeVisitor& next) : RUD::CodeVisitor(next) {}
  void loadConstant(const RUD::Java::Int& value) override {
    RUD::CodeVisitor::loadConstant(RUD::Java::Int(value.value + 100));
  }
};

inline RUD::CodeVisitor* bumpConstants(RUD::CodeVisitor& next, SegmentRecorder&, RUD::Method&,
                                       const RunTimeClassPass::Request& request, const std::string&,
                                       const std::string& methodKey) {
  const bool listed = request.targets.empty() || request.find(methodKey) != nullptr;
  return listed ? new ConstantBumper(next) : nullptr;
}

// Installs a pass for a kind for one scope, and puts the one before back.
class InstalledPass {
 public:
  InstalledPass(int kind, RunTimeClassPass::Pass pass)
      : kind_(kind), before_(RunTimeClassPass::installPass(kind, pass)) {}
  ~InstalledPass() { RunTimeClassPass::installPass(kind_, before_); }
  InstalledPass(const InstalledPass&) = delete;
  InstalledPass& operator=(const InstalledPass&) = delete;

 private:
  int kind_;
  RunTimeClassPass::Pass before_;
};

}  // namespace runtime_test_passes
