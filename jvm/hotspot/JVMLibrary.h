#pragma once

// The loaded JVM library (libjvm.so): its symbols, its load address and its
// code sections, for the Java 8 flag work-around. Looked up once, when the
// application is built; a JVM library loaded after that is not seen. Every
// call does nothing (false or null) when the library was not found.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/symbols/SectionHandlerFunc.h"
#include "platform/symbols/SharedLibrary.h"

class JVMLibrary {
 public:
  // The one instance, made (and the library looked up) by the first call.
  static JVMLibrary* init();
  // The same instance; older callers reach it by this name.
  static JVMLibrary* instance() { return init(); }
  // How many lookups the process made (1 once init() ran).
  static int lookups();

  // The symbol whose name holds `name` (after `prefix` and the name's length
  // digits, for a mangled member name): its address in the file (an offset
  // from startAddress()) and the distance to the next symbol. False when
  // none matches, or when matches lie apart (an ambiguous name never names
  // the memory to overwrite).
  bool findMethodSymbol(const std::string& name, unsigned long long* offset, unsigned int* size) const;
  bool findMethodSymbol(const std::string& prefix, const std::string& name, unsigned long long* offset,
                        unsigned int* size) const;
  // Hands each code section of the library to `handler` until it answers false.
  void iterateOverEntireLib(long long attributeMask, long long sectionType,
                            ZizoDude::SectionHandlerFunc* handler) const;
  // The load address of the library's image (null when not found).
  unsigned char* startAddress() const;
  unsigned char* codeAddress() const { return startAddress(); }
  // The lookup records no size: 0 once found.
  uint32_t size() const;
  uint32_t codeSize() const { return size(); }
  // Digits of n: 1 below 10, 3 from 100 on, 2 otherwise.
  static int numDigits(int n) { return ZizoDude::SharedLibraryImpl::numDigits(n); }
  bool found() const { return found_; }

 private:
  JVMLibrary();

  std::unique_ptr<ZizoDude::SharedLibrary> library_;
  bool found_ = false;
};
