#include "core/MirvaneThreadLocalStorage.h"

#include "core/AgentServices.h"

namespace {

// The first use on a thread registers the holder's destructor with the
// thread-exit hook of thread-local variables; JVM threads are plain
// pthreads, so it runs when the JVM ends the thread.
struct StorageHolder {
  MirvaneThreadLocalStorage* storage = nullptr;
  ~StorageHolder() {
    MirvaneThreadLocalStorage* ending = storage;
    storage = nullptr;
    delete ending;
  }
};

thread_local StorageHolder _mirvaneThreadLocalStorage;

}  // namespace

MirvaneThreadLocalStorage* MirvaneThreadLocalStorage::initThread() {
  StorageHolder& holder = _mirvaneThreadLocalStorage;
  if (holder.storage == nullptr) holder.storage = new MirvaneThreadLocalStorage();
  return holder.storage;
}

bool MirvaneThreadLocalStorage::get(MirvaneThreadLocalStorage** out, bool /*create*/) {
  *out = initThread();
  return true;
}

MirvaneThreadLocalStorage::~MirvaneThreadLocalStorage() {
  AgentServices* app = AgentServices::app.load();
  if (app != nullptr) app->releaseThreadStorage(*this);
}
