#pragma once

#include <jni.h>

#include <string>

namespace ZizoDude {
class SharedLibrary;
}

// One agent library opened from the loader's own folder. Construction opens it
// and binds its JNI natives into the forwarding table; an object whose library
// could not be opened or bound forwards nothing and answers 0.
class JavaAgent {
 public:
  explicit JavaAgent(const std::string& stem);
  virtual ~JavaAgent() = default;
  JavaAgent(const JavaAgent&) = delete;
  JavaAgent& operator=(const JavaAgent&) = delete;

  // Finds the loaded JVM library and the loader's folder, once per process;
  // true when both are known.
  static bool initialize();
  // Whether the JVM library defines `name` in a section. Exported names are
  // asked of the dynamic loader; the library file's symbol table is read
  // (once, and kept) only for a name the loader does not answer.
  static bool hasSymbol(const char* name);

  jint onLoad(JavaVM* vm, char* options, void* reserved);
  jint onAttach(JavaVM* vm, char* options, void* reserved);
  void onUnload(JavaVM* vm);

  bool isBound() const { return handle_ != nullptr; }

 protected:
  void* loadLibrary(const std::string& path);
  bool initializeJNIDelegation();

 private:
  // The agent library's entry point `name`, looked up on every call; null
  // (after one line on standard output) when the library lacks it.
  void* entryPoint(const char* name);

  void* handle_ = nullptr;

  // Reads the JVM library file's symbol table on first use; false (after one
  // line on standard output) when it cannot be read.
  static bool loadSymbolTable();

  static bool _initialized;
  static std::string _jvmPath;
  // A handle on the already-loaded JVM library (null when the dynamic loader
  // would not give one: then every name is looked up in the file).
  static void* _jvmHandle;
  static bool _tableRead;
  static ZizoDude::SharedLibrary* _sharedLib;
  static std::string _agentPath;
};

// HotSpot: the agent library of this system.
class Ostrel : public JavaAgent {
 public:
  Ostrel() : JavaAgent("Ostrel") {}
  static bool detect();
};

// J9: a sibling agent library, opened by name only.
class Pelmar : public JavaAgent {
 public:
  Pelmar() : JavaAgent("Pelmar") {}
  static bool detect();
};

// Zing: a sibling agent library, tried only when the options ask for it.
class Sorvat : public JavaAgent {
 public:
  Sorvat() : JavaAgent("Sorvat") {}
  static bool detect(const char* options);
  // Whether the first occurrence of "enable.zing" in `options` is a whole
  // comma-separated item.
  static bool sorvatEnabled(const char* options);
};

// The agent for the running JVM kind, or null (after one line on standard
// output) when no kind is recognised.
JavaAgent* detect(const char* options);
