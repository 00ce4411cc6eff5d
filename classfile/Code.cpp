#include "classfile/Code.h"

#include "classfile/CodeWriter.h"

#include <string>
#include <typeinfo>

namespace RUD {

Code Code::Invalid(nullptr);

// The debug tables keep the buffer as their mapper, which they use only
// once the code is made; the exception table asks it for its context.
// The buffer registers the StackMapTable view, the last of the code's names.
Code::Code(Context* c)
    : AttributedType(c, Attributes::InOrder()),
      lineNumbers(attributes, "LineNumberTable", &buffer, c),
      localVariables(attributes, "LocalVariableTable", &buffer, c),
      localVariableTypes(attributes, "LocalVariableTypeTable", &buffer, c),
      buffer(c, attributes),
      exceptionTable(&buffer) {
  attributes.endInOrder();
}

// Made on first use: most codes are never visited, and many never parsed.
void Code::prepareWriter() {
  if (writer == nullptr && context != nullptr) {
    // In the class's memory, as the code itself: one allocation per
    // rewritten method saved.
    writer = new (context->arena.allocate(sizeof(CodeWriter), alignof(CodeWriter))) CodeWriter(buffer);
    writerInArena = true;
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

bool Code::checkShape(const unsigned char* data, u4 length) {
  bool ok = shapeFits(data, length);
  if (!ok) {
    intact = false;
  }
  return ok;
}

bool Code::shapeFits(const unsigned char* data, u4 length) {
  // max_stack, max_locals, the code, the exception table, the attributes.
  u8 at = 4;
  auto u2At = [data](u8 i) { return static_cast<u4>(data[i] << 8 | data[i + 1]); };
  auto u4At = [data](u8 i) {
    return static_cast<u4>(data[i]) << 24 | static_cast<u4>(data[i + 1]) << 16 |
           static_cast<u4>(data[i + 2]) << 8 | data[i + 3];
  };
  bool ok = data != nullptr && at + 4 <= length;
  if (ok) {
    at += 4 + static_cast<u8>(u4At(at));
    ok = at + 2 <= length;
  }
  if (ok) {
    at += 2 + 8 * static_cast<u8>(u2At(at));
    ok = at + 2 <= length;
  }
  if (ok) {
    u4 count = u2At(at);
    at += 2;
    for (u4 i = 0; i < count && ok; ++i) {
      ok = at + 6 <= length;
      if (ok) {
        at += 6 + static_cast<u8>(u4At(at + 2));
      }
    }
    ok = ok && at == length;
  }
  return ok;
}

bool Code::update() const {
  if (!buffer.update()) {
    return false;
  }
  // A code kept as read moved nothing: every offset a labelled table names
  // still has its label there, and asking for each (most codes of a
  // rewrite) would only confirm it.
  if (!buffer.isKeptAsRead()) {
    lineNumbers.followCode();
    localVariables.followCode();
    localVariableTypes.followCode();
  }
  return attributes.update();
}

bool Code::updateForWrite(ClassBytesStream& s) const {
  if (!intact || !update()) {
    s.error = true;
    markError(false,
              "Cannot write the code of " + buffer.where() +
                  (intact ? ": its tables cannot be updated." : ": its Code attribute was malformed."));
    return false;
  }
  return true;
}

void Code::write(ClassBytesStream& s) const {
  if (updateForWrite(s)) {
    writeUpdated(s);
  }
}

bool Code::writeIfChanged(ClassBytesStream& s, const unsigned char* data, u4 length) const {
  if (!updateForWrite(s)) {
    return true;
  }
  if (writesAs(data, length)) {
    return false;
  }
  // The encoding is usually about as long as the data it replaces.
  s.bytes.reserve(length);
  writeUpdated(s);
  return true;
}

// Each part is compared with the bytes where write would put it, as write
// would put it; any part that would be refused, or written other than in
// place, answers false and leaves it to write.
bool Code::writesAs(const unsigned char* data, u4 length) const {
  if (data == nullptr || length < 4) {
    return false;
  }
  if (static_cast<u2>(data[0] << 8 | data[1]) != max_stack ||
      static_cast<u2>(data[2] << 8 | data[3]) != max_locals) {
    return false;
  }
  size_t at = 4;
  size_t used = 0;
  if (!buffer.writesAs(data + at, length - at, used)) {
    return false;
  }
  at += used;
  if (!exceptionTable.writesAs(data + at, length - at, used)) {
    return false;
  }
  at += used;
  // The attributes go out as read only when each still lies where it was
  // read, in the class's bytes, one after another up to the end.
  const ConstPool* pool = context != nullptr && context->klass != nullptr ? &context->pool() : nullptr;
  if (pool == nullptr || length - at < 2 ||
      static_cast<u2>(data[at] << 8 | data[at + 1]) != attributes.rawList.size()) {
    return false;
  }
  return attributes.endAsRead(data + at + 2, *pool) == data + length;
}

void Code::writeUpdated(ClassBytesStream& s) const {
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

namespace {

// Whether every visitor of the chain only passes its calls on.
bool onlyPlain(const CodeVisitor& head) {
  for (const CodeVisitor* v = &head; v != nullptr; v = v->next) {
    if (typeid(*v) != typeid(CodeVisitor)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Code::visit(CodeVisitor& head, VisitFlags flags) {
  // A rewrite through plain visitors reaches the code's writer alone: no
  // visitor looks at the labels, and the writer writes each instruction as
  // one. The debug tables' offsets are labelled only when the rewrite moved
  // code, at their instructions' new places; a code that comes back as read
  // (most) keeps them as read without a label each.
  const bool deferring = flags == Rewrite && state != Building && context != nullptr && onlyPlain(head);
  bool deferred = false;
  if (deferring) {
    deferred = lineNumbers.deferLabels();
    deferred = localVariables.deferLabels() || deferred;
    deferred = localVariableTypes.deferLabels() || deferred;
  } else {
    // The debug tables are only labelled; every other table is read.
    lineNumbers.prepareVisit();
    localVariables.prepareVisit();
    localVariableTypes.prepareVisit();
  }
  for (SpecializedAttribute* view : attributes.registry) {
    if (view != &lineNumbers && view != &localVariables && view != &localVariableTypes) {
      view->load();
    }
  }
  if (flags == Rewrite) {
    if (state == Building) {
      markError(false, "Visited code while code was used as a writer.");
      return false;
    }
    // Rewriting needs the code's writer at the end of the chain.
    prepareWriter();
    if (writer == nullptr) {
      return false;
    }
    head.addAncestor(writer);
    state = Visiting;
  }
  if (context != nullptr && context->klass != nullptr) {
    head.setPool(&context->pool());
  }
  if (deferred) {
    buffer.keepReadPositions();
  }
  bool ok = buffer.visit(head);
  if (flags == Rewrite) {
    head.removeParent(writer);
    state = Idle;
  }
  // Only a draft that replaced the code moved the tables' offsets; one kept
  // as read leaves them as read.
  if (deferred && buffer.isDraft() && !buffer.isKeptAsRead()) {
    auto label = [this](const unsigned char* entries, u4 count, u4 size, bool ranges) {
      return buffer.newLabelsAtDraft(entries, count, size, ranges);
    };
    lineNumbers.labelDeferred(label);
    localVariables.labelDeferred(label);
    localVariableTypes.labelDeferred(label);
  }
  if (deferred) {
    buffer.dropReadPositions();
  }
  return ok;
}

void TypedAttribute<Code>::make() const {
  // In the class's arena: a Code object is over 1 KiB, and every allocation
  // that large made the C allocator consolidate its small free chunks.
  if (context != nullptr) {
    code = new (context->arena.allocate(sizeof(Code), alignof(Code))) Code(context);
    inArena = true;
  } else {
    code = new Code(context);
  }
  code->setMethod(method);
  if (malformed) {
    code->checkShape(nullptr, 0);
  }
}

TypedAttribute<Code>::~TypedAttribute() {
  if (inArena) {
    code->~Code();
  } else {
    delete code;
  }
}

void TypedAttribute<Code>::indexApplied() {
  const Attribute& raw = (*rawList)[static_cast<unsigned>(indices.back())];
  if (!Code::shapeFits(raw.info.data, raw.info.length)) {
    malformed = true;
    if (code) {
      code->checkShape(nullptr, 0);
    }
  }
}

void TypedAttribute<Code>::read(ClassBytesStream& s) const {
  unparsed().read(s);
}

void TypedAttribute<Code>::write(ClassBytesStream& s) const {
  unparsed().write(s);
}

bool TypedAttribute<Code>::writeIfChanged(ClassBytesStream& s, const Buffer& current) const {
  return unparsed().writeIfChanged(s, current.data, current.length);
}

}  // namespace RUD
