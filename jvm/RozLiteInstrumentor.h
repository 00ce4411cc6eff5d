#pragma once

// The capture engine's class transformer: the first to see the bytes of
// every class the JVM loads, redefines or retransforms. It classifies the
// class (agent class, banned, in the filter, third party, Throwable or
// ClassLoader subclass), postpones classes in the filter until VM init,
// writes dumps when asked, and hands the rewrite itself to the installed
// ClassRewriter (the instrumentation engine above this layer). At VM init
// it opens the JDK's modules to the agent's classes, switches the Thread
// route's guard on and retransforms the classes in the filter that loaded
// before. configure/updateConfig hand the configuration to its Java side
// (package prefix + "/TT").

#include "jvm/Context.h"
#include "jvm/LoaderNameCache.h"
#include "platform/LocalStorageMap.h"

#include <jni.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace RUD {
class Class;
}

namespace Zor {

class Class;
class ClassBytes;
class Configuration;
class Loader;

extern const std::string FORCED_INST_CLASS;

class RozLiteInstrumentor {
 public:
  static RozLiteInstrumentor* instance();

  // True when the Java transformer accepted the configuration (its first
  // static boolean reads true afterwards).
  bool configure(Context* ctx);
  // False, without a call, when "uc" was not bound by configure.
  bool updateConfig(Context* ctx);
  void classPrepared(Class& cls);
  void transform(Loader& loader, const std::string& className, Class& cls, ClassBytes& bytes);
  void vmInitDone(Context* ctx);
  // From now on no class is rewritten: the agent went dormant, so its
  // fields will not be added to the JDK classes that rewritten code uses.
  void stopRewriting() { stopped_.store(true); }

  // Appends the six forwarders that classes rewritten before VM init call
  // in place of the agent's hook classes (see HookNames.h) to the model of
  // java/lang/Thread, after all of its own methods; any other class is left
  // alone. Defined with the instrumentation engine, which owns the use of
  // the class-file library (this layer may not include it).
  static void addThreadMethods(RUD::Class& thread);

  // The first static field of type boolean that cls declares; null when
  // there is none or JVMTI cannot list the fields.
  static jfieldID firstStaticBooleanField(Context* ctx, jclass cls);

  bool isRetransformBanned(const std::string& name) const;
  static bool isReflectClass(const std::string& name);
  bool vmInitFlag() const { return vmInit_.load(); }
  bool noModuleSystem() const { return noModuleSystem_.load(); }

 private:
  RozLiteInstrumentor();
  void initClassRules();
  // The superclass name from the bytes; *parentLoaderId becomes the id of
  // the loader that defined the superclass, which loader resolves it.
  std::string loadParent(Loader& loader, int loaderId, ClassBytes& bytes, int* parentLoaderId);
  void classType(int loaderId, const std::string& name, int parentLoaderId, const std::string& parentName,
                 Class& klass, bool* isThrowable, bool* isClassLoader);
  bool redefinedClassType(ZizoDude::LocalStorageMap& map, const char* type, int loaderId,
                          const std::string& name, int parentLoaderId, const std::string& parentName,
                          Class& klass);
  void retransformPostponedUserClasses(Context* ctx, std::set<std::string>& done);
  // Retransforms the throwables among the classes whose type was decided
  // before their superclass could be asked about (see transform).
  int retransformEarlyThrowables(Context* ctx);
  // Records, superclasses first, the classes of cls's hierarchy in the
  // filter that are to be retransformed (global references).
  void transformHierarchy(Class& cls, std::set<std::string>& done, std::set<std::string>& outside,
                          std::vector<std::pair<jclass, std::string>>& order);
  // Lets every named module read the boot loader's unnamed module, where
  // the agent's classes live (JDK code rewritten with calls into them would
  // otherwise throw IllegalAccessError).
  void addReadsToAllModules(Context* ctx);
  void addReadsForLoader(Context* ctx, Loader& loader, int loaderId, const std::string& name);

  Class* transformer_ = nullptr;
  jmethodID configureMethod_ = nullptr;
  jmethodID updateMethod_ = nullptr;
  std::set<std::string> transformBanned_;
  ZizoDude::LocalStorageMap throwables_;
  ZizoDude::LocalStorageMap classLoaders_;
  std::set<std::string> allowedAgentClasses_;
  std::atomic<bool> vmInit_{false};
  std::atomic<bool> noModuleSystem_{true};
  std::atomic<bool> stopped_{false};
  std::once_flag vmInitOnce_;
  // java/lang/Class and its forName, bound once Class is prepared.
  std::atomic<jclass> classClass_{nullptr};
  jmethodID forName_ = nullptr;
  // The boot loader's unnamed module (global reference), known from VM init.
  std::atomic<jobject> bootUnnamedModule_{nullptr};
  // (loader id, superclass name) -> the defining loader's id, once
  // Class.forName resolved it: a loader resolves a name to one class for
  // good, so later classes of that loader with the same superclass need no
  // Java call.
  LoaderNameCache parentLoaders_;
  // (loader id, package) of packages whose module reads were settled.
  LoaderNameCache modulesRead_;
  // Classes loaded before VM init whose superclass was not known to the
  // type tables and could not be loaded to ask: they may be throwables
  // rewritten as plain classes.
  std::mutex earlyMutex_;
  std::set<std::string> earlyUndecided_;
};

}  // namespace Zor
