#pragma once

namespace Zor {

// Minimal form of the extra facts handed along with an object reference
// until loaders and exception-table entries land; handle constructors accept
// and ignore it.
class ExtraData {};

}  // namespace Zor
