#pragma once

#include <atomic>
#include <string>

class MirvaneLogger;

// The application object's service interface. The application object sets
// `app` in its constructor; every part that writes to the agent log reaches
// the logger through it.
class ApplicationServices {
 public:
  static std::atomic<ApplicationServices*> app;

  virtual ~ApplicationServices() = default;
  virtual MirvaneLogger& getLogger() = 0;

  // The application's logger, or, while there is no application object (at
  // load, at unload, in tools), a logger on the same Poco logger, so a line
  // is never a null dereference.
  static MirvaneLogger& logger();
};
