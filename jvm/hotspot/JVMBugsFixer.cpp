/*
 * Switches off two HotSpot flags on Java 8 by overwriting their variables in the loaded JVM
 * library with zeros. The variables are first looked up as symbols through JVMLibrary; if the
 * first flag has no symbol, JVMIsAliveBugScanner searches the library's code sections for both
 * addresses. Both routes end in disableMemory(), and fixAll() turns the outcome into an error
 * entry for its caller.
 */
#include "jvm/hotspot/JVMBugsFixer.h"

#include <cstring>

#include "jvm/JVMDetector.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/JVMIsAliveBugScanner.h"
#include "jvm/hotspot/JVMLibrary.h"

namespace {

// Code sections holding instructions (pure or some), of the regular type.
constexpr long long kCodeAttributes = 0x80000400;
constexpr long long kRegularSections = 0;

void info(const std::string& text) {
  Zor::VM::Instance::inst()->zorInfo(text, false);
}
void error(const std::string& text) {
  Zor::VM::Instance::inst()->zorError(text, false);
}

}  // namespace

bool JVMBugsFixer::fixAll(std::set<std::string>& errors) {
  if (fixIsAliveClosure()) return false;
  errors.insert("Java 8 due to bug JDK-8038636 (which was fixed only in Java 9)");
  return true;
}

bool JVMBugsFixer::fixIsAliveClosure() {
  if (JVMDetector::majorVersion() != 8) return true;
  info("JVM-BF: Java 8 detected, fixing IAC...");
  if (disableSymbol("UseTypeSpeculation")) {
    info("JVM-BF: IAC: Symbols are present.");
    // The second name is the local-data form a symbol listing shows.
    if (!disableSymbol("TypeProfileLevel") && !disableSymbol("\"d TypeProfileLevel\"")) {
      // UseTypeSpeculation is already zeroed at this point and stays so, although the result is a
      // failure.
      error("JVM-BF: IAC: Partially fixed, but TPL could not be found.");
      return false;
    }
  } else {
    info("JVM-BF: IAC: Symbols are missing.");
    JVMIsAliveBugScanner scanner(false);
    JVMLibrary::instance()->iterateOverEntireLib(kCodeAttributes, kRegularSections, &scanner);
    unsigned char* use = scanner.useTypeSpeculationAddress();
    // The scanner answers null for no candidate and also for several, so an ambiguous address is
    // not written to.
    if (use == nullptr) {
      error("JVM-BF: IAC: Could not be fixed (scanner).");
      return false;
    }
    disableMemory(use, scanner.useTypeSpeculationSize());
    unsigned char* profile = scanner.typeProfileLevelAddress();
    if (profile != nullptr) {
      disableMemory(profile, scanner.typeProfileLevelSize());
    } else {
      // Unlike the symbol route, a missing second flag is only logged here and the fix still
      // counts as successful.
      info("JVM-BF: IAC: TPL could not be found (scanner).");
    }
  }
  info("JVM-BF: IAC: Fixed successfully!");
  return true;
}

bool JVMBugsFixer::disableSymbol(const char* name) {
  unsigned long long offset = 0;
  unsigned int size = 0;
  JVMLibrary* library = JVMLibrary::instance();
  if (!library->findMethodSymbol(name, &offset, &size)) return false;
  unsigned char* start = library->startAddress();
  if (start != nullptr) disableMemory(start + offset, size);
  return true;
}

void JVMBugsFixer::disableMemory(unsigned char* address, unsigned int size) {
  // A size of 0 writes nothing.
  if (address != nullptr) std::memset(address, 0, size);
}
