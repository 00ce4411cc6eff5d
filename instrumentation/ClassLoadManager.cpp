#include "instrumentation/ClassLoadManager.h"

#include "instrumentation/JavaIntrinsicManager.h"
#include "jvm/Handles.h"
#include "jvm/Loader.h"

namespace {

const char* const kNotUserPrefixes[] = {
    "java/",        "javax/",   "jdk/",
    "sun/",         "com/sun/", "org/ietf/",
    "org/w3c/",     "org/xml/", "com/dunmere/lorvik/agent/",
    "com/stelloq/",
};

}  // namespace

bool ClassLoadManager::isUserClass(const std::string& name, bool bootLoader) {
  if (bootLoader || name.empty()) return false;
  for (const char* prefix : kNotUserPrefixes) {
    if (name.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

void ClassLoadManager::onClassLoad(Zor::Loader& loader, const std::string& name, Zor::ClassBytes& bytes) {
  if (intrinsics_.isIntrinsic(name)) {
    intrinsics_.onIntrinsicClassLoad(name, bytes);
    return;
  }
  if (!isUserClass(name, loader == Zor::Null)) return;
  seenUserCode_.store(true);
  if (onUserCode_) onUserCode_();
}

void ClassLoadManager::onClassRetransform(const std::string& name, Zor::ClassBytes& bytes) {
  if (intrinsics_.isIntrinsic(name)) intrinsics_.onIntrinsicClassLoad(name, bytes);
}
