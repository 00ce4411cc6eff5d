/*
 * Decides whether the agent may run on the current Java version, and reads the major version out
 * of the VM's own info text. isCompatibleJava asks for the "java.version" property once, keeps the
 * answer in verdict_, and declares the agent dormant when the version is refused or cannot be
 * read. majorVersion works without JNI: it follows a static VM variable found through the chassis
 * and parses the text there. Both paths consult the replaceable function pointers in Services.
 */
#include "jvm/JVMDetector.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/Method.h"
#include "jvm/String.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/Chassis.h"
#include "platform/StringUtil.h"

namespace {

const char kVersionType[] = "Abstract_VM_Version";
const char kVersionField[] = "_s_internal_vm_info_string";
const char kDormantLine[] = " Setting the agent to DORMANT";

// Neutral answers used until Services is filled in: platform 0 lets the version check run, and an
// unregistered agent means dormancy is declared just once.
int jvmPlatform() {
  return 0;
}
bool noApplication() {
  return false;
}
bool switchOff() {
  return false;
}
bool notRegistered() {
  return false;
}
bool noticeNotCompleted() {
  return false;
}
void declareNothing(const std::string&) {}
void stayAsIs() {}

bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The number of the digits at `at`; -1 when there is none. Capped far above
// any version number, so a long run of digits cannot overflow.
int numberAt(const std::string& text, size_t at) {
  int value = -1;
  for (size_t i = at; i < text.size() && isDigit(text[i]); ++i) {
    if (value >= 100000) break;
    // The first digit replaces the -1 marker; "292-b10" goes 2, 29, 292 and stops at the dash.
    value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
  }
  return value;
}

size_t skipDigits(const std::string& text, size_t at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

void info(const std::string& text) {
  Zor::VM::Instance::inst()->zorInfo(text, false);
}

void versionFieldMissing() {
  Zor::VM::Instance::inst()->zorError(
      std::string("Can't find the field: ") + kVersionType + "." + kVersionField, false);
}

// One failed step of reading "java.version": the context is cleaned for the
// callers after us, and the step is named in the log.
bool versionStepFailed(Zor::Context* ctx, const char* step) {
  Zor::ContextState::clearError(ctx);
  info(std::string("Setting the agent to DORMANT ") + step + " is NULL");
  return false;
}

}  // namespace

// These are called without a null test or a lock, so each must point to a function, and they
// should be set before other threads run the check.
int (*JVMDetector::Services::platformType)() = jvmPlatform;
bool (*JVMDetector::Services::applicationExists)() = noApplication;
bool (*JVMDetector::Services::experimentalJava)() = switchOff;
bool (*JVMDetector::Services::agentRegistered)() = notRegistered;
bool (*JVMDetector::Services::dormantNoticeCompleted)() = noticeNotCompleted;
void (*JVMDetector::Services::declareDormant)(const std::string&) = declareNothing;
void (*JVMDetector::Services::makeDormant)() = stayAsIs;

void JVMDetector::Services::reset() {
  // verdict_ is left alone, so a compatibility check already decided stays decided.
  platformType = jvmPlatform;
  applicationExists = noApplication;
  experimentalJava = switchOff;
  agentRegistered = notRegistered;
  dormantNoticeCompleted = noticeNotCompleted;
  declareDormant = declareNothing;
  makeDormant = stayAsIs;
}

// 2 means not decided yet, 1 compatible, 0 dormant.
std::atomic<int> JVMDetector::verdict_{2};

bool JVMDetector::isCompatibleJava(Zor::Context* ctx) {
  return isCompatibleJava([ctx](std::string& out) { return javaVersion(ctx, out); });
}

bool JVMDetector::isCompatibleJava(const std::function<bool(std::string&)>& readVersion) {
  if (Services::platformType() == 1) return true;
  const bool experimental = Services::experimentalJava();
  const std::string prefix = experimental ? "19" : "18";
  const std::string jvmText = experimental ? "Java 19" : "Java 18";
  auto goDormant = [&jvmText] {
    // Stored before the services run, because firstCheck is held here: a service that calls
    // isCompatibleJava then sees a decided verdict and does not lock the same mutex again.
    verdict_.store(0);
    Services::declareDormant(jvmText);
    Services::makeDormant();
  };

  // The first check is made by whichever thread comes first of VM init and
  // the JVM work-around scan; the other waits for its verdict, so the version
  // is read and logged once.
  static std::mutex firstCheck;
  std::unique_lock<std::mutex> lock(firstCheck, std::defer_lock);
  if (verdict_.load() == 2) lock.lock();
  // Loaded again because another thread may have decided while this one waited for the lock.
  const int earlier = verdict_.load();
  if (earlier == 2) {
    std::string version;
    if (!readVersion(version)) {
      goDormant();
      return false;
    }
    // Unlike a failed read, a property that was read but gave no text lets the agent go on.
    if (version.empty()) {
      info("Could not get the Java version.");
      verdict_.store(1);
      return true;
    }
    // "18.0.2" matches prefix "18"; Java 8's "1.8.0_292" does not.
    const bool dormant = StringUtil::startsWith(version, prefix);
    info("Java version: " + version + "." + (dormant ? kDormantLine : ""));
    if (!dormant) {
      verdict_.store(1);
      return true;
    }
    goDormant();
    return false;
  }
  // The first declaration could not reach a collector the agent was not
  // registered with yet; once registered it is told again until the notice
  // is complete.
  if (earlier == 0 && Services::agentRegistered() && !Services::dormantNoticeCompleted()) {
    Services::declareDormant(jvmText);
  }
  return earlier != 0;
}

bool JVMDetector::javaVersion(Zor::Context* ctx, std::string& out) {
  if (Services::platformType() == 1) return false;
  if (!Zor::ContextState::isValid(ctx)) return versionStepFailed(ctx, "systemClass");
  Zor::Class system(ctx, std::string("java/lang/System"), false);
  if (system == Zor::Null) return versionStepFailed(ctx, "systemClass");
  Zor::StaticTypeMethod<Zor::String> getProperty(system, "getProperty",
                                                 "(Ljava/lang/String;)Ljava/lang/String;");
  if (getProperty == Zor::Null) return versionStepFailed(ctx, "getProperty");
  Zor::String name(ctx, "java.version");
  if (static_cast<void*>(name) == nullptr) return versionStepFailed(ctx, "propertyName");
  Zor::String value(getProperty(ctx, static_cast<jobject>(static_cast<void*>(name))));
  // A thrown exception and an unset property count alike; versionStepFailed clears the error, so
  // later JNI calls start without it.
  if (Zor::ContextState::hadError(ctx) || value == Zor::Null) return versionStepFailed(ctx, "propertyValue");
  const char* text = value.c_str();
  out = text != nullptr ? text : "";
  return true;
}

int JVMDetector::majorVersion() {
  return majorVersion(Zor::VM::Instance::inst()->chassis());
}

int JVMDetector::majorVersion(const Zor::VM::Chassis& chassis) {
  if (!chassis.field(kVersionType, kVersionField).valid()) {
    // A missing field is logged and answers 2, while a text without a usable version answers -1
    // further down.
    versionFieldMissing();
    return 2;
  }
  return majorVersionOfVmText(versionText(chassis));
}

int JVMDetector::majorVersionOfVmText(const std::string& text) {
  // HotSpot's text: "<VM name> (<VM version>) for <platform> JRE (<Java
  // version>), built on ...". The VM version of Java 8 (25.292-b10) looks
  // like a version too; the limit in validVersionPattern rules it out.
  for (const std::string& piece : StringUtil::split(text, "(", 0)) {
    if (piece.empty() || !isDigit(piece[0])) continue;
    // For "(25.292-b10) for linux-amd64 JRE (1.8.0_292-b10)", the first piece gives 25 and fails
    // the limit. The second gives 1, so the number after "1." is read: m is 8, the pattern starts
    // ".8.0_" and the separator '_' confirms it.
    int m = numberAt(piece, 0);
    size_t patternAt;
    char separator;
    if (m == 1) {
      m = numberAt(piece, 2);
      if (m < 0) continue;
      patternAt = 1;
      separator = '_';
    } else {
      patternAt = m < 10 ? 1 : 2;
      separator = '+';
    }
    const std::string pattern = patternAt < piece.size() ? piece.substr(patternAt) : std::string();
    if (validVersionPattern(pattern, separator, m)) return m;
  }
  // Reached when no piece passed, for instance because of the limit: "JRE (21.0.1+12)" still gives
  // 21 here, since this path has no upper bound. The 5 added below is the length of "JRE (".
  size_t at = text.find("JRE (");
  if (at == std::string::npos) return -1;
  at += 5;
  if (at >= text.size() || !isDigit(text[at])) return -1;
  const int r = numberAt(text, at);
  if (r == 1 && at + 1 < text.size() && text[at + 1] == '.') return numberAt(text, at + 2);
  return r;
}

bool JVMDetector::validVersionPattern(const std::string& text, char separator, int m) {
  const int limit = !Services::applicationExists() ? 19 : (Services::experimentalJava() ? 19 : 18);
  if (m >= limit || text.empty()) return false;
  switch (text[0]) {
    case '+':
      return m >= 9;
    case '-':
      return m >= 9 && text == "-internal";
    case '.': {
      // Expects two dot-separated numbers and then a closing character: ".0.2+9" passes with
      // separator '+', while ".0.2" ends too soon and is refused.
      size_t at = skipDigits(text, 1);
      if (at >= text.size() || text[at] != '.') return false;
      at = skipDigits(text, at + 1);
      return at < text.size() && (text[at] == '-' || text[at] == '.' || text[at] == separator);
    }
    default:
      return false;
  }
}

int JVMDetector::getMajorVersion(const std::string& text) {
  std::string part;
  if (StringUtil::startsWith(text, "1.")) {
    part = text.substr(2, text.find('.', 2) == std::string::npos ? std::string::npos : text.find('.', 2) - 2);
  } else {
    part = text.substr(0, text.find_first_of(".-+"));
  }
  // At most six digits reach stoi, so it cannot overflow. "1.8.0_292" arrives here as "8",
  // "17.0.2" as "17".
  if (part.empty() || !StringUtil::isNumber(part) || part.size() > 6) return -1;
  return std::stoi(part);
}

std::string JVMDetector::versionText(const Zor::VM::Chassis& chassis) {
  Zor::VM::FieldEntry field = chassis.field(kVersionType, kVersionField);
  if (!field.valid() || !field.isStatic() || field.offset() == 0) return "";
  // A static field's entry holds the address of the variable, which points to the text.
  const char* text = nullptr;
  // The entry's offset is an absolute address in this process; the pointer stored there is copied
  // out first, and is null while the VM has not set the variable.
  std::memcpy(&text, reinterpret_cast<const void*>(static_cast<uintptr_t>(field.offset())), sizeof text);
  return text != nullptr ? std::string(text) : std::string();
}

void JVMDetector::logJavaVersion() {
  logJavaVersion(Zor::VM::Instance::inst()->chassis());
}

void JVMDetector::logJavaVersion(const Zor::VM::Chassis& chassis) {
  // Tested separately because versionText also answers an empty string for a missing field, which
  // would log a blank line instead of the error.
  if (!chassis.field(kVersionType, kVersionField).valid()) {
    versionFieldMissing();
    return;
  }
  info("VM Info: " + versionText(chassis));
}
