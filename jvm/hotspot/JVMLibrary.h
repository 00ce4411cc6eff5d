#pragma once

// The loaded JVM library (libjvm.so) as the JVM metrics service sees it: its
// symbols, its load address and its code sections. Every call does nothing
// (false or null) when the library is not loaded.

#include <string>

#include "platform/symbols/SectionHandlerFunc.h"
#include "platform/symbols/SharedLibraryImpl.h"

class JVMLibrary {
 public:
  static JVMLibrary* instance();

  // The symbol whose name contains `name`: its address in the file (an offset
  // from startAddress()) and the distance to the next symbol. False when none
  // matches, or when matches lie apart (an ambiguous name never names the
  // memory to overwrite).
  bool findMethodSymbol(const std::string& name, unsigned long long* offset, unsigned int* size) const;
  // The load address of the library's image (null when not loaded).
  unsigned char* startAddress() const;
  // Hands each code section of the library to `handler` until it answers false.
  void iterateOverEntireLib(long long attributeMask, long long sectionType,
                            ZizoDude::SectionHandlerFunc* handler) const;
  bool found() const { return found_; }

 private:
  JVMLibrary();

  ZizoDude::SharedLibraryImpl library_;
  bool found_ = false;
};
