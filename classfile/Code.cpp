#include "classfile/Code.h"

namespace RUD {

Code Code::Invalid(nullptr);

bool Code::read(ClassBytesStream& s) {
    s >> max_stack >> max_locals >> bytecode >> exceptionTableLength;
    if (!s.error) {
        exceptionTable.resize(exceptionTableLength * 8u);
        if (s.remaining() < exceptionTable.length) {
            s.error = true;
        } else if (exceptionTable.length) {
            exceptionTable.set(s.bytes.data() + s.getPosition(), exceptionTable.length);
            s >> seek(static_cast<int32_t>(exceptionTable.length));
        }
    }
    s >> attributes;
    // The JVM rejects a Code attribute whose length disagrees with its
    // content; such a method must not pass for one we can write back.
    intact = !s.error && s.remaining() == 0;
    if (!intact) {
        s.error = true;
    }
    return intact;
}

void Code::write(ClassBytesStream& s) const {
    if (!intact || !update()) {
        s.error = true;
        return;
    }
    s << max_stack << max_locals << bytecode << exceptionTableLength;
    if (exceptionTable.length) {
        s.copyBuffer(exceptionTable.data, exceptionTable.length);
    }
    s << attributes;
}

void TypedAttribute<Code>::read(ClassBytesStream& s) const { code.read(s); }

void TypedAttribute<Code>::write(ClassBytesStream& s) const { code.write(s); }

}  // namespace RUD
