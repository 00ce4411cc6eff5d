#include "features/LiveDebuggingJavaClassGenerator.h"

#include <mutex>

#include "classfile/Class.h"
#include "instrumentation/DynamicInstClassGenerator.h"
#include "instrumentation/GeneratedClassFile.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

const char* const LiveDebuggingJavaClassGenerator::SUPER_NAME = "java/lang/Object";
const char* const LiveDebuggingJavaClassGenerator::LIVE_DBG_HANDLER_CLASS_NAME =
    "com/dunmere/lorvik/agent/a/zor/LD";
const char* const LiveDebuggingJavaClassGenerator::LIVE_DBG_HANDLER_METHOD_NAME = "h";
const char* const LiveDebuggingJavaClassGenerator::LIVE_DBG_HANDLER_METHOD_DESC = "()V";
const char* const LiveDebuggingJavaClassGenerator::INIT_NAME = "<init>";
const char* const LiveDebuggingJavaClassGenerator::INIT_DESC = "()V";
const char* const LiveDebuggingJavaClassGenerator::JAVA_HANDLER_CLASS_NAME =
    "com/dunmere/lorvik/agent/a/zor/LDH";
const char* const LiveDebuggingJavaClassGenerator::JAVA_HANDLER_METHOD_DESC = "(II)V";
const char* const LiveDebuggingJavaClassGenerator::COUNTER_FIELD_NAME = "hC";

namespace {

// Version 49 needs no stack-map frames, so the jump in h() needs none.
constexpr RUD::u2 kLiveDebuggingClassVersion = 49;

}  // namespace

LiveDebuggingJavaClassGenerator& LiveDebuggingJavaClassGenerator::instance() {
  static LiveDebuggingJavaClassGenerator* generator = new LiveDebuggingJavaClassGenerator();
  return *generator;
}

LiveDebuggingJavaClassGenerator::LiveDebuggingJavaClassGenerator(std::string folder)
    : folder_(std::move(folder)) {}

std::string LiveDebuggingJavaClassGenerator::folder() const {
  if (!folder_.empty()) return folder_;
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  const Zor::Configuration* config = vm != nullptr ? vm->config() : nullptr;
  return config != nullptr ? config->bootClasspath() : std::string();
}

std::string LiveDebuggingJavaClassGenerator::classOf(int breakpointId) const {
  std::shared_lock<std::shared_mutex> lock(breakpointToClassLock_);
  auto found = breakpointToClass_.find(breakpointId);
  return found != breakpointToClass_.end() ? found->second : std::string();
}

std::string LiveDebuggingJavaClassGenerator::generate(int breakpointId, int maxHitCount) {
  const std::string known = classOf(breakpointId);
  if (!known.empty()) return known;
  std::unique_lock<std::shared_mutex> lock(breakpointToClassLock_);
  // Two transforms that missed the id together would otherwise make two
  // classes, each with its own counter, and the breakpoint would be
  // reported up to twice its maximum.
  auto found = breakpointToClass_.find(breakpointId);
  if (found != breakpointToClass_.end()) return found->second;
  const int number = nextClassId_.fetch_add(1);
  const std::string name = LIVE_DBG_HANDLER_CLASS_NAME + std::to_string(number);
  const std::string directory = folder();
  const std::string path = directory + "/" + name + ".class";
  std::vector<unsigned char> bytes;
  if (!classBytes(name, breakpointId, maxHitCount, bytes)) {
    ApplicationServices::logger().information("Failed to create: " + name + " class. Full path:" + path);
    return std::string();
  }
  std::string tempPath;
  // Without the folder (the configuration not filled yet) the file would
  // land below the file system's root.
  if (directory.empty() || GeneratedClassFile::install(directory + "/" + name + "_temp", path, bytes,
                                                       tempPath) != GeneratedClassFile::Result::Installed) {
    ApplicationServices::logger().information("Failed to store: " + name + " class. Full path:" + path);
    return std::string();
  }
  breakpointToClass_[breakpointId] = name;
  return name;
}

bool LiveDebuggingJavaClassGenerator::classBytes(const std::string& className, int breakpointId,
                                                 int maxHitCount, std::vector<unsigned char>& bytes) {
  // Built in this order, each pool entry appended when first needed, the
  // class file's pool comes out in one fixed order.
  RUD::Class model(kLiveDebuggingClassVersion, className, RUD::ClassModifiers::Public);
  model.extends(SUPER_NAME);
  generateInit(model);
  generateHandleMethod(model, breakpointId, maxHitCount);
  RUD::Field* counter =
      model.fields.adder(COUNTER_FIELD_NAME, "I", RUD::FieldModifiers::Public | RUD::FieldModifiers::Static);
  counter->constantValue = RUD::Java::Int(0);
  return GeneratedClassFile::toBytes(model, bytes);
}

void LiveDebuggingJavaClassGenerator::generateInit(RUD::Class& model) {
  // The same private synthetic constructor as the invocation-counter classes.
  DynamicInstClassGenerator::generateInit(model);
}

void LiveDebuggingJavaClassGenerator::generateHandleMethod(RUD::Class& model, int breakpointId,
                                                           int maxHitCount) {
  RUD::Method* handle = model.methods.adder(LIVE_DBG_HANDLER_METHOD_NAME, LIVE_DBG_HANDLER_METHOD_DESC,
                                            RUD::MethodModifiers::Public | RUD::MethodModifiers::Static);
  const std::string owner = model.name;
  GeneratedClassFile::buildCode(model, *handle, 2, 0, [&](RUD::CodeVisitor& w) {
    // The counter is a plain static: two threads on the breakpoint at once
    // may both count, which costs at most a repeated count, never a crash.
    w.getField(w.fieldRef(owner, COUNTER_FIELD_NAME, "I"), true);
    w.loadConstant(RUD::Java::Int(maxHitCount));
    RUD::LabelId done = w.newLabel();
    w.conditionalJump(RUD::Opcodes::if_icmpge, done);
    w.getField(w.fieldRef(owner, COUNTER_FIELD_NAME, "I"), true);
    w.loadConstant(RUD::Java::Int(1));
    w.binaryArithmetic(RUD::Opcodes::iadd);
    w.setField(w.fieldRef(owner, COUNTER_FIELD_NAME, "I"), true);
    w.loadConstant(RUD::Java::Int(breakpointId));
    w.getField(w.fieldRef(owner, COUNTER_FIELD_NAME, "I"), true);
    w.invoke(RUD::Opcodes::invokestatic,
             w.methodRef(JAVA_HANDLER_CLASS_NAME, LIVE_DBG_HANDLER_METHOD_NAME, JAVA_HANDLER_METHOD_DESC));
    RUD::Frame none = RUD::Frame::Invalid;
    w.label(done, none);
    w.methodReturn(RUD::Java::Void::TYPE);
  });
}
