#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ConcurrentMap.h"

namespace Scm {
class PScmRef;
}
namespace Zor {
class Context;
}

// The source-repository reference of a code location (the jar or folder a
// class was loaded from): first from the agent's Java side, which reads what
// a build wrote into the jar's manifest, else from the settings that name one
// repository for the whole application. Answers are cached per location for
// the life of the process.
class SourceAttach {
 public:
  // The Java side's answer: absent (null), or its elements, each absent when
  // null: connector id, ref, branch, commit, sources root.
  using ManifestValues = std::optional<std::vector<std::optional<std::string>>>;
  // Asks the Java side for a location (tests replace it).
  using ManifestLookup = std::function<ManifestValues(Zor::Context*, const std::string&)>;

  // Setting ids (string settings): -1 until declared.
  static int32_t REPOSITORY_CONNECTOR_ID;
  static int32_t REPOSITORY_REF;
  static int32_t REPOSITORY_BRANCH;
  static int32_t REPOSITORY_COMMIT;
  static int32_t REPOSITORY_SOURCES_ROOT;

  SourceAttach();
  ~SourceAttach();
  SourceAttach(const SourceAttach&) = delete;
  SourceAttach& operator=(const SourceAttach&) = delete;

  // Declares the five settings in category "feature", sub-category
  // "sourceattach"; declaring again keeps their ids.
  static void registerSettings();
  // Fills the default reference from the settings (once they are loaded).
  void init();
  // The reference for `location`, or null; on the thread that reports
  // classes, with its JVM context.
  const Scm::PScmRef* findSourceRef(Zor::Context* ctx, const std::string& location);
  // A new reference from the Java side's answer, or null when it names no
  // connector or none of ref, branch and commit.
  static const Scm::PScmRef* parseSourceRefInfo(const ManifestValues& array);

  const Scm::PScmRef& defaultRef() const { return *defaultRef_; }
  bool defaultValid() const { return defaultValid_; }
  void setManifestLookupForTests(ManifestLookup lookup) { lookup_ = std::move(lookup); }

 private:
  static ManifestValues askJava(Zor::Context* ctx, const std::string& location);

  std::unique_ptr<Scm::PScmRef> defaultRef_;
  bool defaultValid_ = false;
  // Entries are never removed, and the references they point to live as
  // long as this object (the application's, for the life of the process):
  // hits and the class sender keep the pointers.
  ConcurrentMap<std::string, const Scm::PScmRef*> cache_;
  std::mutex ownedLock_;
  std::vector<std::unique_ptr<const Scm::PScmRef>> owned_;
  ManifestLookup lookup_;
};
