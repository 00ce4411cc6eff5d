#include "hits/PendingHitHandler.h"

#include "core/MirvaneThreadLocalStorage.h"
#include "hits/ActiveV5Hit.h"

void PendingHitHandler::put(PendingHitHandler* handler) {
  MirvaneThreadLocalStorage* storage = nullptr;
  MirvaneThreadLocalStorage::get(&storage, true);
  ActiveV5Hit* slot = storage != nullptr ? storage->_activeV5Hit : nullptr;
  if (slot == nullptr) {
    delete handler;
    return;
  }
  if (slot->pendingHitHandler != handler) delete slot->pendingHitHandler;
  slot->pendingHitHandler = handler;
}
