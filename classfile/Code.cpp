#include "classfile/Code.h"

#include "classfile/CodeWriter.h"

#include <string>

namespace RUD {

namespace {
// Names too long for a string's inline buffer, made once: a temporary per
// Code cost an allocation each.
const std::string& localVariableTableName() {
  static const std::string name("LocalVariableTable");
  return name;
}
const std::string& localVariableTypeTableName() {
  static const std::string name("LocalVariableTypeTable");
  return name;
}
}  // namespace

Code Code::Invalid(nullptr);

// The buffer is made before the tables that take it as their mapper.
Code::Code(Context* c)
    : AttributedType(c),
      buffer(c, attributes),
      exceptionTable(&buffer),
      localVariables(attributes, localVariableTableName(), &buffer),
      localVariableTypes(attributes, localVariableTypeTableName(), &buffer),
      lineNumbers(attributes, "LineNumberTable", &buffer) {
  if (c != nullptr) {
    writer = new CodeWriter(buffer);
  }
}

bool Code::read(ClassBytesStream& s) {
  s >> max_stack >> max_locals >> buffer >> exceptionTable >> attributes;
  // The JVM rejects a Code attribute whose length disagrees with its
  // content; such a method must not pass for one we can write back.
  intact = !s.error && s.remaining() == 0;
  if (!intact) {
    s.error = true;
  }
  return intact;
}

bool Code::update() const {
  return buffer.update() && attributes.update();
}

void Code::write(ClassBytesStream& s) const {
  if (!intact || !update()) {
    s.error = true;
    markError(false,
              "Cannot write the code of " + buffer.where() +
                  (intact ? ": its tables cannot be updated." : ": its Code attribute was malformed."));
    return;
  }
  // Each part names itself when it is refused; the first message is kept.
  s << max_stack << max_locals << buffer;
  if (s.error) {
    markError(false, "Cannot write the code of " + buffer.where() + ": the code cannot be written.");
    return;
  }
  s << exceptionTable;
  if (s.error) {
    markError(false, "Cannot write the exception table of " + buffer.where() +
                         ": a handler names no place in the code.");
    return;
  }
  s << attributes;
  if (s.error) {
    markError(false, "Cannot write the attributes of the code of " + buffer.where() +
                         ": a table names no place in the code.");
  }
}

bool Code::visit(CodeVisitor& head, VisitFlags flags) {
  attributes.forceLoad();
  if (flags == Rewrite) {
    if (state == Building) {
      markError(false, "Visited code while code was used as a writer.");
      return false;
    }
    // Rewriting needs the code's writer at the end of the chain.
    if (writer == nullptr) {
      return false;
    }
    head.addAncestor(writer);
    state = Visiting;
  }
  if (context != nullptr && context->klass != nullptr) {
    head.setPool(&context->pool());
  }
  bool ok = buffer.visit(head);
  if (flags == Rewrite) {
    head.removeParent(writer);
    state = Idle;
  }
  return ok;
}

void TypedAttribute<Code>::read(ClassBytesStream& s) const {
  code.read(s);
}

void TypedAttribute<Code>::write(ClassBytesStream& s) const {
  code.write(s);
}

}  // namespace RUD
