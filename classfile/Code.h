#pragma once

#include "classfile/Attribute.h"
#include "classfile/CodeBuffer.h"
#include "classfile/CodeVisitor.h"
#include "classfile/DebugTables.h"
#include "classfile/ExceptionTable.h"

namespace RUD {

class Method;

// A method's Code attribute. Every table that names code offsets holds labels
// of the code buffer instead, so an untouched or only decoded method writes
// back exactly the bytes it was read from.
class Code : public CodeBuilder, public AttributedType {
 public:
  enum VisitFlags { AnalysisOnly = 0, Rewrite = 1 };

  explicit Code(Context* c);

  // Parses one Code attribute's data; false when it is cut short or has
  // bytes left over, after which the code refuses to be written.
  bool read(ClassBytesStream& s);
  void write(ClassBytesStream& s) const;
  bool isIntact() const { return intact; }
  bool update() const;
  u4 size() const { return buffer.size(); }

  // Replays the code into the chain; true when it reached the end.
  bool visit(CodeVisitor& head, VisitFlags flags);

  void setMethod(Method* m) { method = buffer.method = m; }

  static Code Invalid;

  Method* method = nullptr;
  UField<u2> max_stack;
  UField<u2> max_locals;
  mutable CodeBuffer buffer;
  ExceptionTable exceptionTable;
  TypedAttribute<Array<LocalVariable>> localVariables;
  TypedAttribute<Array<LocalVariableType>> localVariableTypes;
  TypedAttribute<Array<LineNumber>> lineNumbers;

 private:
  bool intact = true;
};

template <>
class TypedAttribute<Code> : public SpecializedAttribute {
 public:
  TypedAttribute(Attributes& owner, const std::string& name, Context* c)
      : SpecializedAttribute(owner, name), code(c) {}
  TypedAttribute& operator=(const TypedAttribute&) { return *this; }

  // Taking the code as a Code& marks it for re-encoding and, for a method
  // without code (abstract, native or newly created), adds an empty Code
  // attribute for a generator to fill.
  operator Code&() { return touch(); }
  operator const Code&() const { return touch(); }
  // The code with no other effect; * and -> likewise.
  Code& innerCast() const { return code; }
  Code& operator*() { return code; }
  Code* operator->() { return &code; }
  const Code* operator->() const { return &code; }

  void indexApplied() override { load(); }
  void read(ClassBytesStream& s) const override;
  void write(ClassBytesStream& s) const override;

 private:
  Code& touch() const {
    loaded = true;
    if (!hasData()) {
      add();
    }
    return code;
  }

  mutable Code code;
};

}  // namespace RUD
