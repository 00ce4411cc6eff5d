#pragma once

// Asks for the VM singleton while the library loads, before the static
// objects of the including source file that follow the include: the
// singleton is a VM-state listener, and it must be the first listener and
// its event family the first initializer registered. VMInstance.cpp includes
// this, so opening the library creates the singleton; a source file whose
// static objects register event listeners at load time includes it too,
// above them, so that their order does not depend on the link order.

#include "jvm/VMInstance.h"

namespace {
Zor::VM::Instance* const zorInstanceAtLoad = Zor::VM::Instance::inst();
}  // namespace
