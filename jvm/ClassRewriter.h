#pragma once

// What the capture engine's transformer needs from the instrumentation
// engine above this layer: the rewrite of one class's methods, and the
// special rewrite of the agent's SDU class. This layer owns the decisions
// (which classes, in which order, postponement, dumps of the received
// bytes); the installed rewriter owns the class-file model. Until one is
// installed no class is rewritten.

#include <string>

namespace Zor {

class Class;
class ClassBytes;
class Configuration;

class ClassRewriter {
 public:
  struct Request {
    Class* klass;  // the loaded class on a retransformation, else the null class
    bool userClass;
    bool isThrowable;
    bool isClassLoader;
    bool toWrite;      // write the ".post.class" dump
    bool threadRoute;  // inserted calls go through java/lang/Thread (before VM init)
    int loaderId;
  };

  virtual ~ClassRewriter() = default;

  // Rewrites every method; on success the bytes hold the new class. On
  // failure the bytes keep what they had and the error is logged.
  virtual bool instrumentClass(ClassBytes& bytes, Configuration& config, const Request& request,
                               const std::string& name) = 0;
  // Gives the agent's SDU class its supplied method body; dumps named
  // "pre_"/"post_" + dumpName when toWrite.
  virtual bool transformSDU(Configuration& config, ClassBytes& bytes, const std::string& dumpName,
                            bool toWrite) = 0;

  // Installed once at library load, never removed (class-loading threads
  // may use it while the process exits).
  static void install(ClassRewriter* rewriter);
  static ClassRewriter* installed();
};

}  // namespace Zor
