#pragma once

#include "classfile/Attribute.h"

namespace RUD {

class Method;

// A method's Code attribute. The instructions and the exception table are
// kept undecoded here: the decoder and the writer take them over from these
// fields, so an untouched method writes back exactly the bytes it was read from.
class Code : public AttributedType {
public:
    explicit Code(Context* c) : AttributedType(c) {}

    // Parses one Code attribute's data; false when it is cut short or has
    // bytes left over, after which the code refuses to be written.
    bool read(ClassBytesStream& s);
    void write(ClassBytesStream& s) const;
    bool isIntact() const { return intact; }

    static Code Invalid;

    Method* method = nullptr;
    UField<u2> max_stack;
    UField<u2> max_locals;
    Buffer bytecode;
    u2 exceptionTableLength = 0;
    // exceptionTableLength entries of start, end, handler and catch type (u2 each).
    Buffer exceptionTable;

private:
    bool intact = true;
};

template <>
class TypedAttribute<Code> : public SpecializedAttribute {
public:
    TypedAttribute(Attributes& owner, const std::string& name, Context* c)
        : SpecializedAttribute(owner, name), code(c) {}
    TypedAttribute& operator=(const TypedAttribute&) { return *this; }

    Code& operator*() { return code; }
    Code* operator->() { return &code; }
    const Code* operator->() const { return &code; }

    void indexApplied() override { load(); }
    void read(ClassBytesStream& s) const override;
    void write(ClassBytesStream& s) const override;

private:
    mutable Code code;
};

}  // namespace RUD
