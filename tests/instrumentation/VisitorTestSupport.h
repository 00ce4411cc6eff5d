#pragma once

// Classes built in memory with the code writer, rewritten through a chain
// of visitors, written and read back, and listed one instruction a line:
// the unit tests of the code visitors compare listings.

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "classfile/ClassTestSupport.h"
#include "instrumentation/visitors/InsertedLimits.h"

class AODIManager;

namespace visitor_test {

using Bytes = std::vector<unsigned char>;

struct MethodShape {
  std::string name;
  std::string descriptor;
  RUD::u2 flags;
  int maxStack;
  int maxLocals;
  // Gets the writer and the code (for tables whose labels the body places).
  std::function<void(RUD::CodeVisitor&, RUD::Code&)> body;
};

inline Bytes buildClass(int version, const std::string& name, const std::string& super,
                        const std::vector<MethodShape>& methods) {
  RUD::Class c(version, name, RUD::ClassModifiers::Public | RUD::ClassModifiers::Super);
  c.extends(super);
  for (const MethodShape& shape : methods) {
    RUD::Method* m = c.methods.adder(shape.name, shape.descriptor, RUD::MethodModifiers(shape.flags));
    RUD::Code& code = m->code;
    code.state = RUD::CodeBuilder::Building;
    code.writer->setPool(&c.pool);
    code.writer->begin();
    shape.body(*code.writer, code);
    code.writer->end();
    code.state = RUD::CodeBuilder::Idle;
    code.max_stack = static_cast<RUD::u2>(shape.maxStack);
    code.max_locals = static_cast<RUD::u2>(shape.maxLocals);
  }
  return writeClass(c);
}

inline RUD::Method* findMethod(RUD::Class& c, const std::string& name) {
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    if (c.methods[i].name == name) return &c.methods[i];
  }
  return nullptr;
}

// The visitors of one chain, outermost first; the chain ends at the code's
// writer. Made for the code that is about to be visited.
using ChainFactory = std::function<std::vector<std::unique_ptr<RUD::CodeVisitor>>(RUD::Code&)>;

// Rewrites the named method; empty bytes when the visit or the write fails.
// `afterVisit` runs between a successful visit and the write (a method
// instrumentor grows the method's limits there).
inline Bytes rewrite(const Bytes& bytes, const std::string& method, const ChainFactory& makeChain,
                     const std::function<void(RUD::Code&)>& afterVisit = {}) {
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  RUD::Method* m = findMethod(*c, method);
  if (m == nullptr) return {};
  RUD::Code& code = m->code;
  std::vector<std::unique_ptr<RUD::CodeVisitor>> chain = makeChain(code);
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->next = chain[i + 1].get();
  if (chain.empty() || !code.visit(*chain.front(), RUD::Code::Rewrite)) return {};
  if (afterVisit) afterVisit(code);
  bool ok = false;
  Bytes out = writeClass(*c, &ok);
  return ok ? out : Bytes();
}

// A method rewritten by one feature hook, as on the capture engine's road.
struct HookRewrite {
  Bytes bytes;
  // The method's max stack after the write; -1 when the rewrite failed.
  int maxStack = -1;
};

// Rewrites the named method with the hook that `make` (next, code) puts in
// front of the chain's end, guarded by the enablement flags given (no guard
// when null); the method's max stack grows by what the hook's code needs.
template <class MakeHook>
HookRewrite rewriteByHook(const Bytes& original, const std::string& method, const MakeHook& make,
                          AODIManager* flags) {
  HookRewrite result;
  InsertedLimits limits;
  result.bytes = rewrite(
      original, method,
      [&](RUD::Code& code) {
        std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
        auto end = std::make_unique<RUD::CodeVisitor>();
        auto* hook = make(*end, code);
        hook->useFlags(flags);
        hook->useLimits(&limits);
        chain.emplace_back(hook);
        chain.push_back(std::move(end));
        return chain;
      },
      [&](RUD::Code& code) {
        code.max_stack = limits.stackFor(code.max_stack);
        result.maxStack = code.max_stack;
      });
  return result;
}

// One line per instruction, with its operands by name.
class Listing : public RUD::CodeVisitor {
 public:
  explicit Listing(const RUD::CodeBuffer& b) : buffer(b) {}

  // Labels show only where a stack-map frame is recorded; jumps show their
  // target's offset.
  void label(RUD::LabelId l, RUD::Frame& f) override {
    if (!f.valid) return;
    std::string text = "L" + std::to_string(buffer.toBc(l)) + " frame";
    if (lines.empty() || lines.back() != text) lines.push_back(text);
  }
  void loadLocal(const RUD::Java::Type& t, RUD::u2 i) override {
    add(std::string(prefix(t)) + "load " + std::to_string(i));
  }
  void storeLocal(const RUD::Java::Type& t, RUD::u2 i) override {
    add(std::string(prefix(t)) + "store " + std::to_string(i));
  }
  void loadConstant(std::string_view v) override { add("ldc \"" + std::string(v) + "\""); }
  void loadConstant(const RUD::Java::Byte& v) override {
    add("const " + std::to_string(static_cast<int8_t>(v.value)));
  }
  void loadConstant(const RUD::Java::Short& v) override { add("const " + std::to_string(v.value)); }
  void loadConstant(const RUD::Java::Int& v) override { add("const " + std::to_string(v.value)); }
  void loadConstant(const RUD::Java::Long& v) override { add("const " + std::to_string(v.value) + "L"); }
  void loadConstant(const RUD::Java::ConstObjectType&) override { add("aconst_null"); }
  void binaryArithmetic(RUD::Opcodes::Value o) override {
    add(o == RUD::Opcodes::iadd ? "iadd" : o == RUD::Opcodes::isub ? "isub" : "arith " + std::to_string(o));
  }
  void methodReturn(const RUD::Java::Type& t) override {
    add(t == RUD::Java::Void::TYPE ? "return" : std::string(prefix(t)) + "return");
  }
  void conditionalJump(RUD::Opcodes::Value o, RUD::LabelId l) override {
    std::string name = o == RUD::Opcodes::ifeq        ? "ifeq"
                       : o == RUD::Opcodes::ifne      ? "ifne"
                       : o == RUD::Opcodes::if_icmpeq ? "if_icmpeq"
                       : o == RUD::Opcodes::if_icmplt ? "if_icmplt"
                       : o == RUD::Opcodes::if_icmpgt ? "if_icmpgt"
                       : o == RUD::Opcodes::ifnull    ? "ifnull"
                                                      : "if " + std::to_string(o);
    add(name + " L" + std::to_string(buffer.toBc(l)));
  }
  void jump(RUD::LabelId l) override { add("goto L" + std::to_string(buffer.toBc(l))); }
  void newObject(const RUD::ConstantClass& c, bool array) override {
    add((array ? "anewarray " : "new ") + std::string(c.text));
  }
  void newPrimArray(const RUD::Java::Type& t) override { add("newarray " + std::to_string(t.code)); }
  void invoke(RUD::Opcodes::Value o, const RUD::ConstantMethodRef& m) override {
    std::string kind = o == RUD::Opcodes::invokestatic    ? "invokestatic "
                       : o == RUD::Opcodes::invokespecial ? "invokespecial "
                                                          : "invokevirtual ";
    add(kind + std::string(m.className) + "." + std::string(m.name) + " " + std::string(m.descriptor));
  }
  void invoke(RUD::Opcodes::Value o, const RUD::ConstantInterfaceMethodRef& m) override {
    std::string kind = o == RUD::Opcodes::invokeinterface ? "invokeinterface " : "invokestatic ";
    add(kind + std::string(m.className) + "." + std::string(m.name) + " " + std::string(m.descriptor));
  }
  void stackManipulation(RUD::Opcodes::Value o) override {
    add(o == RUD::Opcodes::dup ? "dup" : o == RUD::Opcodes::pop ? "pop" : "stack " + std::to_string(o));
  }
  void throwException() override { add("athrow"); }
  void compareType(const RUD::ConstantClass& c) override { add("instanceof " + std::string(c.text)); }
  void castObject(const RUD::ConstantClass& c) override { add("checkcast " + std::string(c.text)); }
  void getField(const RUD::ConstantFieldRef& f, bool s) override {
    add(std::string(s ? "getstatic " : "getfield ") + std::string(f.className) + "." + std::string(f.name) +
        " " + std::string(f.descriptor));
  }
  void setField(const RUD::ConstantFieldRef& f, bool s) override {
    add(std::string(s ? "putstatic " : "putfield ") + std::string(f.className) + "." + std::string(f.name) +
        " " + std::string(f.descriptor));
  }
  void nop() override { add("nop"); }

  std::vector<std::string> lines;

 private:
  static const char* prefix(const RUD::Java::Type& t) {
    static const char* const letters[] = {"i", "l", "f", "d", "a"};
    return t.index < 5 ? letters[t.index] : "?";
  }
  void add(const std::string& s) { lines.push_back(s); }
  const RUD::CodeBuffer& buffer;
};

// The listing of the named method; {"<missing>"} when there is none.
inline std::vector<std::string> listing(const Bytes& bytes, const std::string& method) {
  std::unique_ptr<RUD::Class> c = readClass(bytes);
  RUD::Method* m = findMethod(*c, method);
  if (m == nullptr || !m->code.hasData()) return {"<missing>"};
  RUD::Code& code = m->code.innerCast();
  Listing list(code.buffer);
  if (!code.visit(list, RUD::Code::AnalysisOnly)) return {"<unreadable>"};
  return list.lines;
}

// The listing with label offsets renamed @1, @2, ... in order of
// appearance, so that it reads by its labels.
inline std::vector<std::string> symbolicLabels(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> names;
  std::vector<std::string> out;
  for (std::string line : lines) {
    size_t at = 0;
    while ((at = line.find('L', at)) != std::string::npos) {
      size_t end = at + 1;
      while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
      const bool label = end > at + 1 && (at == 0 || line[at - 1] == ' ');
      if (!label) {
        ++at;
        continue;
      }
      const std::string offset = line.substr(at, end - at);
      auto found = names.emplace(offset, "@" + std::to_string(names.size() + 1)).first;
      line.replace(at, end - at, found->second);
      at += found->second.size();
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace visitor_test
