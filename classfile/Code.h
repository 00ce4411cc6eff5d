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
  // Writes the code as write does, unless it would write exactly the
  // `length` bytes at `data` (a code rewritten without change, most of
  // them): then false, with nothing written.
  bool writeIfChanged(ClassBytesStream& s, const unsigned char* data, u4 length) const;
  bool isIntact() const { return intact; }
  // Checks that one Code attribute's parts add up to its length, as read
  // does, without parsing them; a failure makes the code refuse to be
  // written.
  bool checkShape(const unsigned char* data, u4 length);
  // The same check without a Code object.
  static bool shapeFits(const unsigned char* data, u4 length);
  bool update() const;
  u4 size() const { return buffer.size(); }

  // Replays the code into the chain; true when it reached the end.
  bool visit(CodeVisitor& head, VisitFlags flags);

  void setMethod(Method* m) { method = buffer.method = m; }
  // Makes the code's writer (of a code with a class) if there is none yet.
  void prepareWriter();

  static Code Invalid;

  Method* method = nullptr;
  UField<u2> max_stack;
  UField<u2> max_locals;
  // The debug tables come before the buffer, which registers the
  // StackMapTable view: in this order each view's name follows the last
  // one registered, and registering is an append, unchecked (see
  // Attributes::InOrder; a Code is made for every method visited).
  TypedAttribute<Array<LineNumber>> lineNumbers;
  TypedAttribute<Array<LocalVariable>> localVariables;
  TypedAttribute<Array<LocalVariableType>> localVariableTypes;
  mutable CodeBuffer buffer;
  ExceptionTable exceptionTable;

 private:
  // Refuses an updated code that cannot be written; true when it can.
  bool updateForWrite(ClassBytesStream& s) const;
  void writeUpdated(ClassBytesStream& s) const;
  // Whether the updated code would be written as exactly these bytes; false
  // whenever that is not certain.
  bool writesAs(const unsigned char* data, u4 length) const;

  bool intact = true;
};

template <>
class TypedAttribute<Code> : public SpecializedAttribute {
 public:
  TypedAttribute(Attributes& owner, InternedName name, Context* c)
      : SpecializedAttribute(owner, name), context(c) {}
  ~TypedAttribute() override;
  TypedAttribute& operator=(const TypedAttribute&) { return *this; }

  // Taking the code as a Code& marks it for re-encoding and, for a method
  // without code (abstract, native or newly created), adds an empty Code
  // attribute for a generator to fill.
  operator Code&() { return touch(); }
  operator const Code&() const { return touch(); }
  // The code parsed, with no other effect; * and -> likewise. The code is
  // parsed on its first use only: a method nobody looks at is written back
  // from the bytes it was read from, which is most methods of most classes.
  // Once parsed, it is re-encoded at every write.
  Code& innerCast() const {
    load();
    Code& c = unparsed();
    c.prepareWriter();
    return c;
  }
  Code& operator*() { return innerCast(); }
  Code* operator->() { return &innerCast(); }
  const Code* operator->() const { return &innerCast(); }
  // The code object as it stands, parsed or not. It is made on first use:
  // a Code object is over 1.5 KB, and a method that nobody looks at never
  // needs one (it made every method of every class read that large).
  Code& unparsed() const {
    if (!code) {
      make();
    }
    return *code;
  }
  // The method whose code this is.
  void bindMethod(Method* m) {
    method = m;
    if (code) {
      code->setMethod(m);
    }
  }
  // False when a read Code attribute is malformed (checked at read, before
  // any Code object is made).
  bool isIntact() const { return code ? code->isIntact() : !malformed; }

  void indexApplied() override;
  void read(ClassBytesStream& s) const override;
  void write(ClassBytesStream& s) const override;
  bool writeIfChanged(ClassBytesStream& s, const Buffer& current) const override;

 private:
  Code& touch() const {
    Code& c = innerCast();
    if (!hasData()) {
      add();
    }
    return c;
  }
  void make() const;

  Context* context;
  Method* method = nullptr;
  bool malformed = false;
  mutable bool inArena = false;
  mutable Code* code = nullptr;
};

}  // namespace RUD
