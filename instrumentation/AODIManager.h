#pragma once

// The features' hooks with the capture engine on. A feature's hook is put
// into a library method while its class first loads, and it waits behind a
// static boolean flag of a generated enablement class until the feature's
// bundle is complete in the class's loader; then the flag is set and the
// hook runs, with no retransformation. This class keeps:
//  - the registry of code-visitor factories per target method, asked for
//    the visitor chain of every method the capture engine rewrites;
//  - instrumentation indexes, one per (loader index, bundle class, feature
//    id), handed out once and shared by all threads;
//  - the enablement classes: the flag of index i is field i % 1000 of the
//    generated class i / 1000 on the shared boot class path;
//  - the activation that sets a flag.
//
// The enablement classes sit in the folder every agent process of the
// environment shares, and the boot loader runs what it finds there, so a
// class found on disk is never taken as it is: each process writes the
// classes it needs once, under its own lock, through a fresh owner-only file
// renamed over the final name (see GeneratedClassFile).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "jvm/Callbacks.h"
#include "platform/ConcurrentMap.h"

namespace RUD {
class Class;
class Code;
class CodeVisitor;
class Method;
}  // namespace RUD
namespace Zor {
class Class;
}  // namespace Zor

class AODIManager : public Zor::AODIManagerProxy {
 public:
  // Wraps the visitor chain of one method: answers a new visitor that
  // forwards to next, or null to add nothing. A plain function, so that the
  // same factory can be found again to unregister it.
  using VisitorFactory = RUD::CodeVisitor* (*)(RUD::CodeVisitor& next, RUD::Code& code, Zor::Class& cls,
                                               int loaderIndex, const std::string& className,
                                               const std::string& methodName, const std::string& descriptor);

  // The feature ids whose hooks work through enablement flags.
  static constexpr int VISITOR_IDS[] = {2, 7, 9, 10, 18};
  static constexpr int VISITOR_COUNT = 5;
  static constexpr int MAX_FIELDS = 1000;
  static const char* const GENERATED_CLASS_NAME_PREFIX;
  static const char* const GENERATED_FIELD_NAME_PREFIX;

  // The process's registry, made on first use and never destroyed (class
  // loading threads may still ask while the process exits). Its enablement
  // classes go to the folders of the JVM layer's configuration.
  static AODIManager* instance();

  // A registry of its own (tests): enablement classes are written to
  // tempFolder and renamed into finalFolder; empty folders: the JVM layer's
  // configuration, as for the process's registry.
  AODIManager(std::string finalFolder = std::string(), std::string tempFolder = std::string());
  ~AODIManager() override;
  AODIManager(const AODIManager&) = delete;
  AODIManager& operator=(const AODIManager&) = delete;

  int visitors() const { return VISITOR_COUNT; }
  // -1 outside 0 .. visitors() - 1.
  int visitorId(int index) const;

  // ---- The JVM layer's proxy ----
  int aodiVisitors() const override { return visitors(); }
  int aodiVisitorId(int index) const override { return visitorId(index); }
  int getInstrumentationIndex(int loaderIndex, const std::string& className, int n) override;

  // ---- Visitor factories ----
  void registerVisitorFactory(const std::string& className, const std::string& methodName,
                              const std::string& descriptor, VisitorFactory factory);
  // Removes every registration of the factory for the method, and the
  // method's entry once it has none.
  void unregisterVisitorFactory(const std::string& className, const std::string& methodName,
                                const std::string& descriptor, VisitorFactory factory);
  // next wrapped by each factory of the method in the order they were
  // registered (the last one outermost); next itself when none adds a visitor.
  // Whether some method of the class has a factory.
  bool hasFactories(const std::string& className) const;
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class& cls, int loaderIndex,
                                              const std::string& className, RUD::Method& method);
  // Whether any factory is registered for the method (tests and diagnostics).
  size_t factoryCount(const std::string& className, const std::string& methodName,
                      const std::string& descriptor) const;

  // ---- Indexes and enablement classes ----
  long long generateKey(int loaderIndex, const std::string& className, int n) const;
  // Makes sure this process wrote the enablement class of the index: the
  // first call for a class number writes it (whatever a file of that name
  // holds), later calls answer at once. False, with an error line, when it
  // could not be written.
  bool generateEnablementClass(int index);
  // The class (the configuration's package prefix + "/f/AODI2$" + index /
  // 1000) and field ("_$$_YX_Inst" + index % 1000) of an index; always true.
  static bool generateVariableIndexes(int index, std::string* className, std::string* fieldName);
  // The index of the triple, its class written, and its names; false when
  // the class could not be written.
  bool getInstrumentationVariableIndexes(int loaderIndex, const std::string& className, int n,
                                         std::string* enablementClass, std::string* fieldName);
  // Sets the flag of the triple's index (given out before, when a hook for
  // it was inserted) through the class's loader; false, with an error line
  // starting "AODI: AT: ", when there is no index or the flag cannot be set.
  bool activateTransformation(Zor::Class& cls, int loaderIndex, const std::string& bundleClassName,
                              int instrumenterId);

  // The bytes of enablement class number n, and its file in the final folder.
  static bool classBytes(int classNumber, std::vector<unsigned char>& bytes);
  static std::string internalClassName(int classNumber);
  std::string finalPath(int classNumber) const;

 private:
  bool writeClass(int classNumber);
  std::string finalFolder() const;
  std::string tempFolder() const;

  ConcurrentMap<long long, int> indexes_;
  // By class, then by method name and descriptor: the capture engine asks
  // for every method it rewrites, and a class without factories (nearly
  // all) is told by one look-up of its name, no key built.
  using MethodFactories = std::map<std::string, std::vector<VisitorFactory>>;
  std::map<std::string, MethodFactories, std::less<>> factories_;
  mutable std::shared_mutex factoriesLock_;
  // Whether the map holds any factory, written under the exclusive lock: the
  // capture engine asks for every method it rewrites, and without features
  // that ask takes no lock at all.
  std::atomic<bool> hasFactories_{false};
  std::atomic<int32_t> lastIndex_{0};

  std::string finalFolder_;
  std::string tempFolder_;
  // Class numbers this registry has written; guarded by generateLock_,
  // which also serialises the writes of the class-loading threads.
  std::mutex generateLock_;
  std::set<int> written_;
};
