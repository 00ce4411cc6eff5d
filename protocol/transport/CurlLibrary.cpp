/*
 * Opens a libcurl shared library at run time and fills a table of function pointers from it.
 * CurlLibrary::open looks the name up in a process-wide map under a mutex; on a miss it maps the
 * library, resolves the functions one by one and stores the table only when all were found. A
 * failure is not stored, so a later call with the same name tries again.
 */
#include "protocol/transport/CurlLibrary.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

template <typename Function>
bool resolveCurlFunction(void* library, const char* symbol, Function& out, std::string& error) {
  // Clears any older error, so that the dlerror below speaks of this symbol.
  dlerror();
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    const char* reason = dlerror();
    error = std::string("missing function ") + symbol + (reason != nullptr ? std::string(": ") + reason : "");
    return false;
  }
  // The type comes from the table's field, hence from the curl.h of the build; nothing at run time
  // checks that the library agrees with it.
  out = reinterpret_cast<Function>(address);
  return true;
}

bool resolveCurlFunctions(void* library, CurlLibrary& curl, std::string& error) {
  // The chain stops at the first missing function, which is the one the error names. The table is
  // then partly filled and must be discarded, as open does.
  return resolveCurlFunction(library, "curl_global_init", curl.globalInit, error) &&
         resolveCurlFunction(library, "curl_global_cleanup", curl.globalCleanup, error) &&
         resolveCurlFunction(library, "curl_easy_init", curl.easyInit, error) &&
         resolveCurlFunction(library, "curl_easy_cleanup", curl.easyCleanup, error) &&
         resolveCurlFunction(library, "curl_easy_setopt", curl.easySetopt, error) &&
         resolveCurlFunction(library, "curl_easy_perform", curl.easyPerform, error) &&
         resolveCurlFunction(library, "curl_easy_getinfo", curl.easyGetinfo, error) &&
         resolveCurlFunction(library, "curl_easy_strerror", curl.easyStrerror, error) &&
         resolveCurlFunction(library, "curl_slist_append", curl.slistAppend, error) &&
         resolveCurlFunction(library, "curl_slist_free_all", curl.slistFreeAll, error) &&
         resolveCurlFunction(library, "curl_mime_init", curl.mimeInit, error) &&
         resolveCurlFunction(library, "curl_mime_addpart", curl.mimeAddpart, error) &&
         resolveCurlFunction(library, "curl_mime_name", curl.mimeName, error) &&
         resolveCurlFunction(library, "curl_mime_filedata", curl.mimeFiledata, error) &&
         resolveCurlFunction(library, "curl_mime_data", curl.mimeData, error) &&
         resolveCurlFunction(library, "curl_mime_headers", curl.mimeHeaders, error) &&
         resolveCurlFunction(library, "curl_mime_free", curl.mimeFree, error);
}

}  // namespace

const CurlLibrary* CurlLibrary::open(const std::string& name, std::string& error) {
  // Leaked on purpose, like the libraries themselves: a sender thread still
  // ending during exit may hold a table.
  static std::mutex& lock = *new std::mutex;
  // The key is the name as given, so a soname and a path to the same file get separate tables.
  static auto& opened = *new std::map<std::string, std::unique_ptr<CurlLibrary>>;
  // Held through dlopen as well: a second thread asking for the same name waits and then finds the
  // finished table.
  std::lock_guard<std::mutex> guard(lock);
  auto found = opened.find(name);
  if (found != opened.end()) return found->second.get();

  // RTLD_LOCAL: libcurl's symbols stay out of the JVM's global namespace,
  // where a JNI library of the application could bind to them.
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "cannot open " + name;
    return nullptr;
  }
  auto curl = std::make_unique<CurlLibrary>();
  if (!resolveCurlFunctions(library, *curl, error)) {
    // The reason is already copied into the error string, and no libcurl function has been called
    // yet, so unloading is still possible here.
    dlclose(library);
    return nullptr;
  }
  // Taken before the move empties the pointer. The address stays valid because the map owns the
  // table and entries are never removed.
  const CurlLibrary* table = curl.get();
  opened.emplace(name, std::move(curl));
  return table;
}
