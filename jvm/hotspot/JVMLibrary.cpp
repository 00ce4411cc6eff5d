#include "jvm/hotspot/JVMLibrary.h"

#include <atomic>

namespace {

std::atomic<int> lookupCount{0};

}  // namespace

JVMLibrary* JVMLibrary::init() {
  // Never destroyed: JVM threads may still use it while the process exits.
  static JVMLibrary* library = new JVMLibrary();
  return library;
}

int JVMLibrary::lookups() {
  return lookupCount.load();
}

JVMLibrary::JVMLibrary() {
  lookupCount.fetch_add(1);
  ZizoDude::SharedLibrary* found = nullptr;
  // "jvm" as the file name libjvm.so (SharedLibrary adds the prefix and suffix).
  found_ = ZizoDude::SharedLibrary::findLoadedLibrary("jvm", &found);
  library_.reset(found);
}

bool JVMLibrary::findMethodSymbol(const std::string& name, unsigned long long* offset,
                                  unsigned int* size) const {
  return findMethodSymbol("", name, offset, size);
}

bool JVMLibrary::findMethodSymbol(const std::string& prefix, const std::string& name,
                                  unsigned long long* offset, unsigned int* size) const {
  if (!found_ || name.empty()) return false;
  // The symbol table is read from the file in-process; no tool or shell sees
  // the library's path or the name.
  return library_->findMethod(prefix, name, offset, size);
}

unsigned char* JVMLibrary::startAddress() const {
  return found_ ? reinterpret_cast<unsigned char*>(library_->base) : nullptr;
}

uint32_t JVMLibrary::size() const {
  return found_ ? static_cast<uint32_t>(library_->length) : 0;
}

void JVMLibrary::iterateOverEntireLib(long long attributeMask, long long sectionType,
                                      ZizoDude::SectionHandlerFunc* handler) const {
  if (found_ && handler != nullptr) library_->enumCodeSections(attributeMask, sectionType, handler);
}
