#pragma once

#include <string>

// Where the inter-process lock files live: the locks folder of the
// configuration environment, set once while the environments are set up.
class IPCFiles {
 public:
  // Remembers dir + "/" as the locks folder.
  static void setLocksPath(const std::string& dir);
  // The three return the locks folder and the name run together; a folder that
  // already ended in "/" therefore gives a doubled separator, which the file
  // system ignores.
  static std::string lockPath(const std::string& name);
  static std::string pipePath(const std::string& name);
  static std::string toPath(const std::string& name);
  // False until setLocksPath ran: a name alone then names no folder, and a
  // lock must never land in whatever the JVM's working folder is.
  static bool hasLocksPath();
  // Forgets the locks folder (tests of the start-up order).
  static void clearLocksPath();

 private:
  static std::string locksPath();
};
