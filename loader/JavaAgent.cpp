#include "loader/JavaAgent.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader/JNIDelegation.h"
#include "platform/symbols/ExportedSymbol.h"
#include "platform/symbols/LibraryNames.h"
#include "platform/symbols/SharedLibrary.h"

using ZizoDude::LibraryNames;
using ZizoDude::SharedLibrary;

namespace {

const char kReadJvmFailure[] = "[Varneth Agent ERROR] Unable to read jvm library";

// dlerror() answers null when the loader recorded no error; printf must never
// receive null for "%s".
const char* lastDlError() {
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

const char* environmentValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// The loader has no logger: its few lines go to standard output, flushed at
// once so that they are not lost when the JVM ends abruptly.
void printLine(const char* text) {
  puts(text);
  fflush(stdout);
}

}  // namespace

bool JavaAgent::_initialized = false;
std::string JavaAgent::_jvmPath;
void* JavaAgent::_jvmHandle = nullptr;
bool JavaAgent::_tableRead = false;
SharedLibrary* JavaAgent::_sharedLib = nullptr;
std::string JavaAgent::_agentPath;

bool JavaAgent::initialize() {
  if (_initialized) return !_jvmPath.empty() && !_agentPath.empty();
  _initialized = true;
  const void* header = nullptr;
  long slide = 0;
  if (!SharedLibrary::findLibraryHeader(LibraryNames::toLibName("jvm"), _jvmPath, header, slide)) {
    _jvmPath.clear();
    printLine(kReadJvmFailure);
    return false;
  }
  // Reading libjvm.so's whole symbol table takes about a tenth of a second
  // and keeps some 9 MB for the life of the process, while the names that
  // tell HotSpot apart are exported: the loader answers those at no cost.
  // The library is loaded already, so this only takes a handle on it.
  _jvmHandle = dlopen(_jvmPath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  _agentPath = LibraryNames::parentDirectory(SharedLibrary::findLoadedLibraryPath("Quenta"));
  return !_agentPath.empty();
}

bool JavaAgent::loadSymbolTable() {
  if (_tableRead) return _sharedLib != nullptr;
  _tableRead = true;
  _sharedLib = new SharedLibrary();
  if (!SharedLibrary::loadEntireLib(_sharedLib, LibraryNames::toLibName("jvm"))) {
    printLine(kReadJvmFailure);
    delete _sharedLib;
    _sharedLib = nullptr;
    return false;
  }
  return true;
}

bool JavaAgent::hasSymbol(const char* name) {
  if (_jvmPath.empty()) return false;
  if (ZizoDude::exportedSymbol(_jvmHandle, _jvmPath, name) != nullptr) return true;
  return loadSymbolTable() && _sharedLib->getSymbol(name) != 0;
}

JavaAgent::JavaAgent(const std::string& stem) {
  std::string path = _agentPath + "/" + LibraryNames::toLibName(stem);
  handle_ = loadLibrary(path);
  if (handle_ != nullptr && !initializeJNIDelegation()) {
    if (dlclose(handle_) != 0) {
      printf("[Varneth Agent ERROR] Unable to unload %s.\n", lastDlError());
      fflush(stdout);
    }
    handle_ = nullptr;
  }
}

void* JavaAgent::loadLibrary(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    printf("[Varneth Agent ERROR] Unable to load %s. (LIBPATH: %s) (AP: %s) %s\n", path.c_str(),
           environmentValue("LIBPATH"), _agentPath.c_str(), lastDlError());
    fflush(stdout);
  }
  return handle;
}

bool JavaAgent::initializeJNIDelegation() {
  JNIDelegation::initialize();
  for (int index = 0; index < JNIDelegation::jniFunctionsCount(); ++index) {
    const char* name = JNIDelegation::jniFunctionName(index);
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) {
      printf("[Varneth Agent ERROR] Unable to find symbol %s. %s\n", name, lastDlError());
      fflush(stdout);
      // No slot may point into a library that is about to be closed.
      JNIDelegation::initialize();
      return false;
    }
    JNIDelegation::bindJNIFunction(index, symbol);
  }
  return true;
}

void* JavaAgent::entryPoint(const char* name) {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    printf("[Varneth Agent ERROR] Unable to find symbol %s. %s\n", name, lastDlError());
    fflush(stdout);
  }
  return symbol;
}

jint JavaAgent::onLoad(JavaVM* vm, char* options, void* reserved) {
  if (handle_ == nullptr) return 0;
  auto entry = reinterpret_cast<jint (*)(JavaVM*, char*, void*)>(entryPoint("Agent_OnLoad"));
  return entry != nullptr ? entry(vm, options, reserved) : 0;
}

jint JavaAgent::onAttach(JavaVM* vm, char* options, void* reserved) {
  if (handle_ == nullptr) return 0;
  auto entry = reinterpret_cast<jint (*)(JavaVM*, char*, void*)>(entryPoint("Agent_OnAttach"));
  return entry != nullptr ? entry(vm, options, reserved) : 0;
}

void JavaAgent::onUnload(JavaVM* vm) {
  if (handle_ == nullptr) return;
  auto entry = reinterpret_cast<void (*)(JavaVM*)>(entryPoint("Agent_OnUnload"));
  if (entry != nullptr) entry(vm);
}

bool Ostrel::detect() {
  return JavaAgent::initialize() && hasSymbol("gHotSpotVMStructs");
}

bool Pelmar::detect() {
  return JavaAgent::initialize() && hasSymbol("JVM_GetPortLibrary");
}

bool Sorvat::sorvatEnabled(const char* options) {
  static const std::string item("enable.zing");
  if (options == nullptr) return false;
  const char* found = strstr(options, item.c_str());
  if (found == nullptr) return false;
  const char* after = found + item.size();
  bool startsItem = found == options || found[-1] == ',';
  bool endsItem = *after == '\0' || *after == ',';
  return startsItem && endsItem;
}

bool Sorvat::detect(const char* options) {
  return sorvatEnabled(options) && JavaAgent::initialize() && hasSymbol("JVM_IsZingVM");
}

JavaAgent* detect(const char* options) {
  if (Ostrel::detect()) return new Ostrel();
  if (Pelmar::detect()) return new Pelmar();
  if (Sorvat::detect(options)) return new Sorvat();
  printLine("[Varneth Agent ERROR] Unknown JVM detected!");
  return nullptr;
}
