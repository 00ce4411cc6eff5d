#include "jvm/hotspot/JVMLibrary.h"

#include "platform/symbols/LibraryNames.h"

JVMLibrary* JVMLibrary::instance() {
  // Never destroyed: JVM threads may still use it while the process exits.
  static JVMLibrary* library = new JVMLibrary();
  return library;
}

JVMLibrary::JVMLibrary() {
  found_ =
      ZizoDude::SharedLibraryImpl::findLoadedLibrary(ZizoDude::LibraryNames::toLibName("jvm"), &library_);
}

bool JVMLibrary::findMethodSymbol(const std::string& name, unsigned long long* offset,
                                  unsigned int* size) const {
  if (!found_ || name.empty()) return false;
  // The symbol table is read from the file in-process; no tool or shell sees
  // the library's path or the name.
  return library_.findMethod("", name, offset, size);
}

unsigned char* JVMLibrary::startAddress() const {
  return found_ ? reinterpret_cast<unsigned char*>(library_.base) : nullptr;
}

void JVMLibrary::iterateOverEntireLib(long long attributeMask, long long sectionType,
                                      ZizoDude::SectionHandlerFunc* handler) const {
  if (found_ && handler != nullptr) library_.enumCodeSections(attributeMask, sectionType, handler);
}
