#pragma once

// What is known about the class being rewritten, and how much
// instrumentation each of its methods gets: user classes get full frame
// tracking, except short methods, methods of old class files, and short
// methods that cannot throw or never store, which get none. The profile
// keeps every frame key it generated, so that a class whose rewrite fails
// late can give its frame ids back.

#include <cstdint>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "instrumentation/MethodInstrumentor.h"
#include "instrumentation/visitors/InsertedReferences.h"

namespace Zor {
class Class;
}

class MethodInstrumentor;

class InstrumentationProfile {
 public:
  enum Optimization : int32_t {
    FULL = 0,
    OLD_CLASS_VERSION = -1,
    NO_STORES = -2,
    SMALL_METHOD = -3,
    NO_THROWS = -4,
  };

  // cls may be null (a class on its first load).
  InstrumentationProfile(RUD::Class& model, Zor::Class* cls, bool threadRoute, bool userClass,
                         bool throwableClass, bool classLoaderClass, int loaderId);

  MethodInstrumentor profile(RUD::Method& method);
  int findBestOptimization(RUD::Method& method);
  int generateFrameIndexInProfile(int loaderId, const std::string& key);
  void revert();

  RUD::Class& model() const { return model_; }
  // The class's name as a string, made on the first ask: the feature
  // visitors are asked by name for each method, and most classes' names
  // are too long to be copied without the heap.
  const std::string& className() {
    if (className_.empty()) className_ = model_.name;
    return className_;
  }
  // Whether the agent's feature visitors may want some method of the
  // class: asked once per class, not for each method.
  bool mayGetFeatureVisitors();
  Zor::Class* zorClass() const { return class_; }
  bool threadRoute() const { return threadRoute_; }
  bool userClass() const { return userClass_; }
  bool throwableClass() const { return throwableClass_; }
  bool classLoaderClass() const { return classLoaderClass_; }
  int loaderId() const { return loaderId_; }
  const std::vector<long long>& frameKeys() const { return frameKeys_; }
  // The references inserted so far into the class's pool.
  InsertedReferences& references() { return references_; }
  // The method references the check for plain code has met in the class.
  CheckedCalls& checkedCalls() { return checkedCalls_; }
  // A method's code went through the visitors (whether or not they
  // inserted anything, it is written anew); false while every method so
  // far was left as read.
  void markCodeVisited() { codeVisited_ = true; }
  bool codeVisited() const { return codeVisited_; }

 private:
  void logOptimization(const char* what, RUD::Method& method, const std::string& detail) const;
  // Whether the user's lists keep an optimisation away from the method:
  // methods as the engine's other method lists ("pkg.Cls[m1,m2]"), whole
  // classes, and packages (a class in the package or below it); each
  // comma-separated.
  bool excluded(const std::string& methods, const std::string& classes, const std::string& packages,
                const RUD::Method& method) const;

  RUD::Class& model_;
  Zor::Class* class_;
  bool threadRoute_;
  bool userClass_;
  bool throwableClass_;
  bool classLoaderClass_;
  int32_t loaderId_;
  std::vector<long long> frameKeys_;
  InsertedReferences references_;
  CheckedCalls checkedCalls_;
  bool codeVisited_ = false;
  std::string className_;
  int featureVisitors_ = -1;  // unknown until asked
};
