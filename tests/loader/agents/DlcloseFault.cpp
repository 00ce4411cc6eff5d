// Preloaded into a test JVM: makes dlclose fail for the agent library only, so
// that the loader's handling of a library it cannot close can be seen.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) int dlclose(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      strstr(map->l_name, "libOstrel.so") != nullptr) {
    return -1;
  }
  using Close = int (*)(void*);
  static Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
  return next != nullptr ? next(handle) : -1;
}
