#include "config/java/JVMDetectorImpl.h"

#include "platform/symbols/ElfFile.h"
#include "platform/symbols/LibraryNames.h"
#include "platform/symbols/SharedLibraryImpl.h"

namespace {

// HotSpot's library under the names its builds have shipped with, most
// common first.
const char* const kHotSpotLibraries[] = {"jvm", "server", "client64"};

// Only Apple's own JVM library defines this entry. A symbol table that
// cannot be read leaves the library a HotSpot one. One name is looked for
// in the file's table, without building the whole table: that took about
// 0.3 s of every JVM start with the agent.
bool definesAppleEntry(const std::string& path) {
  try {
    return ZizoDude::ElfFile::definesSymbol(path, "JNI_CreateJavaVM_Impl");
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
    if (definesAppleEntry(image.path)) {
      reason = "Apple custom JVM";
      return false;
    }
    return true;
  }
  reason = "non-HotSpot JVM";
  return false;
}
