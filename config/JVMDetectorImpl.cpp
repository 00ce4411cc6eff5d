#include "config/JVMDetectorImpl.h"

#include "platform/symbols/LibraryNames.h"
#include "platform/symbols/SharedLibraryImpl.h"

namespace {

// HotSpot's library under the names its builds have shipped with, most
// common first.
const char* const kHotSpotLibraries[] = {"jvm", "server", "client64"};

// Only Apple's own JVM library defines this entry. A symbol table that
// cannot be read leaves the library a HotSpot one.
bool definesAppleEntry(const std::string& fileName) {
  try {
    ZizoDude::SharedLibraryImpl symbols;
    return ZizoDude::SharedLibraryImpl::loadEntireLib(&symbols, fileName) &&
           symbols.getSymbol("JNI_CreateJavaVM_Impl") != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool JVMDetectorImpl::isCompatibleJvm(std::string& reason) {
  for (const char* name : kHotSpotLibraries) {
    const std::string fileName = ZizoDude::LibraryNames::toLibName(name);
    ZizoDude::SharedLibraryImpl image;
    if (!ZizoDude::SharedLibraryImpl::findLoadedLibrary(fileName, &image)) continue;
    if (definesAppleEntry(fileName)) {
      reason = "Apple custom JVM";
      return false;
    }
    return true;
  }
  reason = "non-HotSpot JVM";
  return false;
}
