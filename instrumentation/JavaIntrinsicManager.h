#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "classfile/Class.h"

namespace Zor {
class ClassBytes;
}

// The agent's fields in JDK bootstrap classes. The agent keeps per-thread,
// per-exception and per-loader state in fields of java/lang/Thread,
// Throwable, ClassLoader, Class and ThreadLocal, where its Java side, its
// native side and the code it inserts reach them without maps. The fields
// are added to the bytes at each load of these classes (first load and every
// retransformation, so the layout never changes), and two private fields of
// Throwable are widened. A failure switches the whole agent off (the
// `onFailure` hook): the class then loads unchanged.
class JavaIntrinsicManager {
 public:
  using FieldKey = std::pair<std::string, std::string>;  // name, descriptor
  using Fields = std::set<FieldKey>;                     // bytewise order
  using AccessChanges = std::map<FieldKey, RUD::FieldModifiers>;

  // Tables for a JVM of `javaMajorVersion` (Class gets its field from 11 on).
  explicit JavaIntrinsicManager(int javaMajorVersion);

  // Called once a class change failed (the application goes dormant).
  void setFailureHandler(std::function<void()> handler) { onFailure_ = std::move(handler); }

  // True when `internalName` is one of the classes that get instance fields.
  bool isIntrinsic(const std::string& internalName) const { return instanceFields_.count(internalName) != 0; }
  const Fields& instanceFields(const std::string& internalName) const;
  const Fields& staticFields(const std::string& internalName) const;
  const AccessChanges& accessChanges(const std::string& internalName) const;

  // Changes the bytes of the hook in place; on failure logs, calls the
  // failure handler and leaves them as they were.
  void onIntrinsicClassLoad(const std::string& internalName, Zor::ClassBytes& bytes);
  // The same on plain bytes: false (and `bytes` untouched) on failure.
  bool onIntrinsicClassLoad(const std::string& internalName, std::string& bytes);

  // The steps, on the class's three table entries.
  bool modifyClass(const std::string& className, const unsigned char* data, size_t length, std::string& out,
                   const Fields& instance, const Fields& statics, const AccessChanges& access) const;
  bool modifyFields(RUD::Class& cls, const std::string& className, const Fields& instance,
                    const AccessChanges& access) const;
  bool addFields(RUD::Class& cls, const std::string& className, const Fields& fields,
                 const RUD::FieldModifiers& flags) const;

  static constexpr const char* FAILED = "Failed to modify intrinsic class: ";

 private:
  void initializeFields(int javaMajorVersion);
  void addIntrinsicFieldToClass(const std::string& cls, const std::string& name, const std::string& desc);
  void addIntrinsicStaticFieldToClass(const std::string& cls, const std::string& name,
                                      const std::string& desc);
  void modifyIntrinsicField(const std::string& cls, const std::string& name, const std::string& desc,
                            const RUD::FieldModifiers& flags);
  bool known(const std::string& internalName) const;

  std::map<std::string, Fields> instanceFields_;
  std::map<std::string, Fields> staticFields_;
  std::map<std::string, AccessChanges> accessChanges_;
  std::function<void()> onFailure_;
};
