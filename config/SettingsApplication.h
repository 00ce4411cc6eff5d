#pragma once

#include <atomic>

class StringHasher;

// What the settings code needs of the application object: its universal
// string hasher and the notice that the mandatory settings are in place. The
// application object installs itself here when it exists.
//
// Least form until the application object lands: without an installed
// application, the hasher is a process-wide one with the universal seed, and
// the notice logs "Agent's mandatory settings initialized!" once and changes
// no state.
class SettingsApplication {
 public:
  virtual ~SettingsApplication() = default;

  virtual const StringHasher& universalHasher() = 0;
  // Acts once; later calls return at once.
  virtual void settingsInitialized() = 0;

  // Makes `application` (kept alive while installed) the answer of current();
  // nullptr restores the least form.
  static void install(SettingsApplication* application);
  static SettingsApplication& current();

 private:
  static std::atomic<SettingsApplication*> installed_;
};
