#pragma once

// Minimal paged pointer array until the full one lands: the JVM layer only
// creates it (the table of local-variable tables) at this stage.

namespace ZizoDude {

class GrowablePointersArray {};

}  // namespace ZizoDude
