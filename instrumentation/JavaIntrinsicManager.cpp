/*
 * Adds fields to a few JDK classes, and widens two existing ones, by rewriting the class bytes as
 * they load. The constructor fills three tables keyed by internal class name: instance fields,
 * static fields and access changes. Both onIntrinsicClassLoad overloads look a class up there and
 * run modifyClass, which parses the bytes, applies modifyFields and then addFields, and writes the
 * class out again. The result goes to a separate string and replaces the input only after every
 * step succeeded; a failure is logged and reported through onFailure_.
 */
#include "instrumentation/JavaIntrinsicManager.h"

#include "classfile/ClassBytesStream.h"
#include "classfile/JavaTypes.h"
#include "jvm/ClassBytes.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

namespace {

const char kThread[] = "java/lang/Thread";
const char kThrowable[] = "java/lang/Throwable";

// The agent's fields of java/lang/Thread: the Java side's per-thread state
// (hit context, recording budget, frame ids, throttling counters).
const char* const kThreadFields[][2] = {
    {"amn$", "Ljava/lang/String;"},
    {"cIF$", "I"},
    {"cIL$", "Z"},
    {"cSR$", "I"},
    {"crb$", "[[Ljava/lang/Object;"},
    {"crbi$", "I"},
    {"crcc$", "I"},
    {"crpi$", "[B"},
    {"crsi$", "J"},
    {"crsid1$", "J"},
    {"crsid2$", "J"},
    {"crti$", "J"},
    {"cst$", "J"},
    {"ctl$", "Z"},
    {"ctx$", "J"},
    {"ctxfi$", "I"},
    {"ctxw$", "J"},
    {"dctx$", "J"},
    {"dctxfi$", "I"},
    {"dwctx$", "J"},
    {"dwctxfi$", "I"},
    {"eNCC$", "I"},
    {"exh$", "J"},
    {"f$", "Ljava/lang/Object;"},
    {"fID$", "J"},
    {"fLen$", "I"},
    {"fst$", "Ljava/lang/Object;"},
    {"hCS$", "Z"},
    {"hCT$", "[J"},
    {"hCT$gWI$", "J"},
    {"hCT$wI$", "J"},
    {"hPE$", "Z"},
    {"hi$", "I"},
    {"hk$", "J"},
    {"iEU$", "Z"},
    {"iFC$", "I"},
    {"iS$", "[I"},
    {"iSP$", "I"},
    {"iid$", "I"},
    {"inm$", "Z"},
    {"lF$", "Ljava/lang/Object;"},
    {"lFFLCT$", "J"},
    {"nM$", "Ljava/lang/Object;"},
    {"oc$", "S"},
    {"p$", "I"},
    {"pRET$", "Z"},
    {"pST$", "J"},
    {"pTF$", "Ljava/lang/Object;"},
    {"pctx$", "J"},
    {"pctxfi$", "I"},
    {"pwctx$", "J"},
    {"pwctxfi$", "I"},
    {"sHS$", "[J"},
    {"sh$", "J"},
    {"tC$", "I"},
    {"tPP$", "Z"},
    {"tSA$", "J"},
    {"tSA3rd$", "J"},
    {"tcos$", "I"},
    {"tlcc$", "I"},
    {"tlei$", "I"},
    {"tlfi$", "I"},
    {"tlsin$", "I"},
    {"tobj$", "Ljava/lang/Throwable;"},
    {"wctx$", "J"},
    {"wctxfi$", "I"},
};

// exh$, hi$ and hk$ also stand in the Thread table; the tables are kept per class, so these are
// separate fields.
const char* const kThrowableFields[][2] = {
    {"exh$", "J"}, {"fTHT$", "J"}, {"hTL$", "Z"}, {"hi$", "I"},
    {"hk$", "J"},  {"hn$", "Z"},   {"iE$", "Z"},  {"nc$", "I"},
};

// The lookups return references, so a class without an entry needs an empty object that outlives
// the call.
const JavaIntrinsicManager::Fields kNoFields;
const JavaIntrinsicManager::AccessChanges kNoChanges;

}  // namespace

JavaIntrinsicManager::JavaIntrinsicManager(int javaMajorVersion) {
  initializeFields(javaMajorVersion);
}

// The order of the calls here does not matter: the tables are sorted sets and maps, and addFields
// adds fields in bytewise order of name, then descriptor. Only the constructor gets here, so the
// tables stay fixed afterwards and references into them hold as long as the manager.
void JavaIntrinsicManager::initializeFields(int javaMajorVersion) {
  for (const auto& f : kThreadFields) addIntrinsicFieldToClass(kThread, f[0], f[1]);
  addIntrinsicStaticFieldToClass(kThread, "ie$", "Z");
  for (const auto& f : kThrowableFields) addIntrinsicFieldToClass(kThrowable, f[0], f[1]);
  modifyIntrinsicField(kThrowable, "detailMessage", "Ljava/lang/String;", RUD::FieldModifiers::Public);
  // The flags replace the field's own instead of being added to them. The JDK declares backtrace
  // transient, so Transient is repeated here; without it, serializing a Throwable would take the
  // backtrace along.
  modifyIntrinsicField(kThrowable, "backtrace", "Ljava/lang/Object;",
                       RUD::FieldModifiers::Public | RUD::FieldModifiers::Transient);
  addIntrinsicFieldToClass("java/lang/ClassLoader", "idx$", "I");
  // Before 11 the class index lives elsewhere; HotSpot 11+ lets a field be
  // added to Class at its early load.
  if (javaMajorVersion >= 11) addIntrinsicFieldToClass("java/lang/Class", "idx$", "I");
  addIntrinsicFieldToClass("java/lang/ThreadLocal", "pki$", "I");
}

void JavaIntrinsicManager::addIntrinsicFieldToClass(const std::string& cls, const std::string& name,
                                                    const std::string& desc) {
  instanceFields_[cls].emplace(name, desc);
}

void JavaIntrinsicManager::addIntrinsicStaticFieldToClass(const std::string& cls, const std::string& name,
                                                          const std::string& desc) {
  staticFields_[cls].emplace(name, desc);
}

// A second change for the same field overwrites the first, whereas a field added twice to a set is
// simply kept once.
void JavaIntrinsicManager::modifyIntrinsicField(const std::string& cls, const std::string& name,
                                                const std::string& desc, const RUD::FieldModifiers& flags) {
  accessChanges_[cls][FieldKey(name, desc)] = flags;
}

const JavaIntrinsicManager::Fields& JavaIntrinsicManager::instanceFields(const std::string& name) const {
  auto it = instanceFields_.find(name);
  return it != instanceFields_.end() ? it->second : kNoFields;
}

const JavaIntrinsicManager::Fields& JavaIntrinsicManager::staticFields(const std::string& name) const {
  auto it = staticFields_.find(name);
  return it != staticFields_.end() ? it->second : kNoFields;
}

const JavaIntrinsicManager::AccessChanges& JavaIntrinsicManager::accessChanges(
    const std::string& name) const {
  auto it = accessChanges_.find(name);
  return it != accessChanges_.end() ? it->second : kNoChanges;
}

// Looks in all three tables, unlike isIntrinsic, so a class with only a static field or an access
// change would be handled too.
bool JavaIntrinsicManager::known(const std::string& name) const {
  return instanceFields_.count(name) != 0 || staticFields_.count(name) != 0 ||
         accessChanges_.count(name) != 0;
}

void JavaIntrinsicManager::onIntrinsicClassLoad(const std::string& name, Zor::ClassBytes& bytes) {
  if (!known(name)) return;
  // An earlier step of the same hook may already have replaced the bytes.
  const std::string& current = bytes.asString();
  std::string out;
  // An empty string means that no step has replaced the bytes yet, so the input is the hook's own
  // data; otherwise it is the replacement, whose changes must be kept.
  bool ok = current.empty()
                ? modifyClass(name, bytes.data(), static_cast<size_t>(bytes.length()), out,
                              instanceFields(name), staticFields(name), accessChanges(name))
                : modifyClass(name, reinterpret_cast<const unsigned char*>(current.data()), current.size(),
                              out, instanceFields(name), staticFields(name), accessChanges(name));
  if (ok) {
    // current refers to the string inside bytes and may have been the input, so it is overwritten
    // only now that modifyClass has finished reading it.
    bytes = out;
    return;
  }
  ApplicationServices::logger().error(std::string(FAILED) + name);
  // Code the capture engine rewrote refers to the fields this step failed
  // to add: the class loads as it came instead.
  if (!current.empty()) bytes = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length());
  // Calling an empty std::function throws, hence the test for a manager without a handler.
  if (onFailure_) onFailure_();
}

// A class that is in none of the tables counts as success: there was nothing to change, and false
// is kept for real failures.
bool JavaIntrinsicManager::onIntrinsicClassLoad(const std::string& name, std::string& bytes) {
  if (!known(name)) return true;
  std::string out;
  if (!modifyClass(name, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out,
                   instanceFields(name), staticFields(name), accessChanges(name))) {
    ApplicationServices::logger().error(std::string(FAILED) + name);
    if (onFailure_) onFailure_();
    return false;
  }
  bytes.swap(out);
  return true;
}

bool JavaIntrinsicManager::modifyClass(const std::string& className, const unsigned char* data, size_t length,
                                       std::string& out, const Fields& instance, const Fields& statics,
                                       const AccessChanges& access) const {
  // Read over data, which the caller keeps for this call: the model ends here.
  RUD::Class cls;
  // The length is forced to 0 for null data, whatever the caller passed.
  RUD::ClassBytesStream in(RUD::readOver, data, data != nullptr ? length : 0);
  in >> cls;
  if (in.error) {
    ApplicationServices::logger().error(std::string(FAILED) + className + "(RUD parsing error)");
    return false;
  }
  // modifyFields takes any of the agent's instance fields in the class as the sign of an earlier
  // change, so it has to run before addFields puts them there. Its result is always true and is
  // not checked: a field it cannot find costs a warning, not the class.
  modifyFields(cls, className, instance, access);
  if (!addFields(cls, className, instance, RUD::FieldModifiers::Public | RUD::FieldModifiers::Synthetic))
    return false;
  if (!addFields(
          cls, className, statics,
          RUD::FieldModifiers::Public | RUD::FieldModifiers::Synthetic | RUD::FieldModifiers::Static)) {
    return false;
  }
  RUD::ClassBytesStream written;
  written << cls;
  if (written.error) {
    ApplicationServices::logger().error(std::string(FAILED) + className + "(RUD writing error)");
    return false;
  }
  // out is first touched here, so every failure above leaves it as the caller passed it.
  out.assign(reinterpret_cast<const char*>(written.bytes.data()), written.bytes.size());
  return true;
}

// Gives each listed field its new modifiers, matching on name and descriptor together. If a
// Throwable had detailMessage but no backtrace of type Object, the first would be widened and one
// warning logged for the second.
bool JavaIntrinsicManager::modifyFields(RUD::Class& cls, const std::string& className, const Fields& instance,
                                        const AccessChanges& access) const {
  if (access.empty()) return true;
  std::set<FieldKey> found;
  for (RUD::Field* field : cls.fields) {
    FieldKey key(field->name, field->descriptor);
    // A class that already carries the agent's fields was changed before.
    if (instance.count(key) != 0) return true;
    auto it = access.find(key);
    if (it == access.end()) continue;
    field->modifiers = it->second;
    found.insert(key);
  }
  // Reached only when the class carried none of the agent's instance fields, so a class that was
  // changed before logs no warnings.
  for (const auto& change : access) {
    if (found.count(change.first) != 0) continue;
    ApplicationServices::logger().warning(std::string(FAILED) + className + " (field: " + change.first.first +
                                          " desc: " + change.first.second + ")");
  }
  return true;
}

bool JavaIntrinsicManager::addFields(RUD::Class& cls, const std::string& className, const Fields& fields,
                                     const RUD::FieldModifiers& flags) const {
  if (fields.empty()) return true;
  // A field the class already declares is not added twice: the JVM refuses
  // a class with two fields of one name and descriptor.
  std::set<FieldKey> declared;
  // Taken once, before anything is added: fields is a set, so the loop cannot add the same key
  // twice itself.
  for (RUD::Field* field : cls.fields) declared.emplace(field->name, field->descriptor);
  const bool isStatic = (flags.value & RUD::FieldModifiers::Static) != 0;
  for (const FieldKey& key : fields) {
    if (declared.count(key) != 0) continue;
    RUD::Field* field = cls.fields.adder(key.first, key.second, flags);
    // Null and the Invalid object both mean that no field was added. Returning false makes
    // modifyClass drop the half-extended model before anything is written.
    if (field == nullptr || field == &RUD::Field::Invalid) {
      ApplicationServices::logger().error("Failed to add new field to the intrinsic class: " + className +
                                          " (field: " + key.first + " desc: " + key.second + ")");
      return false;
    }
    // The class file format stores a boolean's ConstantValue as an int, so 0 gives ie$, the only
    // static field in the tables, the value false. A long or object field in the static table
    // would need a different constant.
    if (isStatic) field->constantValue = RUD::Java::Int(0);
  }
  return true;
}
