#pragma once

// HotSpot's -XX flags as the running JVM holds them. The command line is not
// where a flag's value comes from: launchers pass options in variables
// (JDK_JAVA_OPTIONS), argument files (@file) and their own -J options, an
// embedding program through the invocation API, and a later option undoes an
// earlier one. The JVM's own variable is the one value that is right.
//
// Two sources, in this order:
//  - the flag table HotSpot publishes for its tools (JVMFlag::flags, with the
//    name, type and variable address of each flag, through the type tables);
//  - the JVM library's symbol of that name, for a variable the table does not
//    list (JDK 25 keeps UseSharedSpaces as a plain exported variable).
// Only reads; nothing is written into the JVM.

#include <cstdint>

namespace Zor {
namespace VM {

class Chassis;
class LibrarySymbols;

class JVMFlags {
 public:
  // What a boolean flag reads.
  enum class Value { Unknown = -1, Off = 0, On = 1 };

  // The flag in the JVM of this process: the layer's type tables, then, for a
  // name the flag table does not list, the loaded JVM library's symbols.
  // Unknown when neither gives a boolean variable of that name (no JVM
  // library, a flag of another type, a name the JVM does not have).
  static Value boolFlag(const char* name);
  // The same from the given tables and symbols; `library` may be null.
  static Value boolFlag(const Chassis& chassis, const LibrarySymbols* library, const char* name);

  // Flag tables longer than this are taken as a misread.
  static constexpr uint64_t kMaxFlags = 100000;

 private:
  // `listed`: whether the table has an entry of that name, readable or not.
  static Value fromFlagTable(const Chassis& chassis, const char* name, bool* listed);
  static Value fromSymbol(const LibrarySymbols& library, const char* name);
};

}  // namespace VM
}  // namespace Zor
