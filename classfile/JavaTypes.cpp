#include "classfile/JavaTypes.h"

namespace RUD {

const LabelId LabelId::Invalid;

void* nullValue = nullptr;

namespace Java {

// Constant-initialised, so it is complete before any other initialiser of the
// library can look at it.
const u2 Type::INDICES[20] = {0, 0, 0, 0, 8, 6, 2, 3, 5, 7, 0, 1, 9, 4, 0, 0, 0, 0, 0, 0};

const ConstObjectType null(nullValue);

}  // namespace Java
}  // namespace RUD
