#include "jvm/TypeValidator.h"

#include "platform/MurmurHash3.h"

namespace Zor {

const char* const TypeValidator::THROWABLE = "java/lang/Throwable";
const char* const TypeValidator::CLASS_LOADER = "java/lang/ClassLoader";

namespace {

constexpr unsigned int kKeySeed = 2134123;

unsigned long long mapKey(int key) {
  return static_cast<unsigned long long>(static_cast<long long>(key));
}

}  // namespace

int TypeValidator::generateKey(int loaderId, const std::string& name) {
  std::string text = std::to_string(loaderId) + name;
  int key = 0;
  MurmurHash3_x86_32(text.data(), static_cast<int>(text.size()), kKeySeed, &key);
  return key;
}

void TypeValidator::add(ZizoDude::LocalStorageMap& map, int loaderId, const std::string& name) {
  map.add(mapKey(generateKey(loaderId, name)));
}

bool TypeValidator::isOfType(ZizoDude::LocalStorageMap& map, int loaderId, const std::string& name,
                             int superLoaderId, const std::string& superName, const std::string& typeName) {
  int key = generateKey(loaderId, name);
  // A direct subclass of the type is of the type even when the type itself
  // was never asked about (it loaded before the hook saw classes, as the JDK
  // types do when the agent attaches late).
  if (name == typeName || superName == typeName ||
      map.find(mapKey(generateKey(superLoaderId, superName))) != nullptr) {
    map.add(mapKey(key));
    return true;
  }
  return map.find(mapKey(key)) != nullptr;
}

}  // namespace Zor
