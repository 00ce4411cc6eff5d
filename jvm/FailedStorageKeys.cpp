// The class and method forms of the failed-storage warning, kept with the
// JVM layer so that the platform library does not depend on it.

#include "platform/FailedStorageLogger.h"

#include "jvm/Class.h"
#include "jvm/Loader.h"
#include "jvm/Method.h"

std::string FailedStorageLogger::classKey(Zor::Class& cls) {
  return cls.internalName() + "(" + std::to_string(cls.loader().id()) + ")";
}

std::string FailedStorageLogger::methodKey(Zor::Method& method) {
  const char* name = method.name();
  const char* desc = method.desc();
  return classKey(method.declaringClass()) + "." + (name != nullptr ? name : "") +
         (desc != nullptr ? desc : "");
}

void FailedStorageLogger::logFailedStorage(Zor::Class& cls) {
  logFailedStorage(classKey(cls));
}

void FailedStorageLogger::logFailedStorage(Zor::Method& method) {
  logFailedStorage(methodKey(method));
}
