#include "features/FeatureRewrite.h"

#include "classfile/CodeVisitor.h"
#include "instrumentation/visitors/AdjustArgumentsVisitor.h"

namespace FeatureRewrite {

RUD::Method* findMethod(RUD::Class& cls, std::string_view name, std::string_view descriptor) {
  for (unsigned i = 0; i < cls.methods.size(); ++i) {
    RUD::Method& method = cls.methods[i];
    if (method.name == name && method.descriptor == descriptor) return &method;
  }
  return nullptr;
}

bool rewriteMethod(RUD::Method& method, const MakeVisitor& make, const std::function<int(int)>& grownStack) {
  if (!method.code.hasData()) return false;
  RUD::Code& code = method.code;
  RUD::CodeVisitor* adjust = new AdjustArgumentsVisitor(code);
  RUD::CodeVisitor* visitor = make(*adjust);
  const bool ok = code.visit(*visitor, RUD::Code::Rewrite);
  visitor->release();
  if (ok) {
    const int grown = grownStack(static_cast<int>(code.max_stack));
    code.max_stack = static_cast<RUD::u2>(grown > 0xFFFF ? 0xFFFF : grown);
  }
  return ok;
}

bool rewriteMethod(RUD::Method& method, const MakeVisitor& make, int extraStack) {
  return rewriteMethod(method, make, [extraStack](int maxStack) { return maxStack + extraStack; });
}

}  // namespace FeatureRewrite
