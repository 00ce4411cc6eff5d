#include "platform/ProcessImpl.h"

#include <unistd.h>

namespace ZizoDude {

int ProcessImpl::id() { return static_cast<int>(::getpid()); }

}  // namespace ZizoDude
