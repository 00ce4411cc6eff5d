#include "instrumentation/InstGenerator.h"

#include "classfile/Class.h"
#include "instrumentation/DynamicInstClassGenerator.h"
#include "instrumentation/GeneratedClassFile.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

#include <exception>
#include <vector>

namespace Zor {

const char* const InstGenerator::GEN_CLASS_NAME_PREFIX = "com/dunmere/lorvik/agent/a/zor/f/LmInst$";
std::mutex InstGenerator::_m;

namespace {

constexpr RUD::u2 kClassFileVersion = 49;  // no stack-map frames needed

std::string switchName(int slot) {
  return "$sR" + std::to_string(slot);
}
std::string dispatchName(int slot) {
  return "$dm" + std::to_string(slot);
}

std::atomic<InstGenerator*> theProcessGenerator{nullptr};
std::mutex processGeneratorCreation;

// Made at the first call that finds the configuration's folders set (they
// are filled in Agent_OnLoad, before the first class is rewritten); never
// destroyed, as class-loading threads may still ask while the process exits.
InstGenerator* processGenerator() {
  InstGenerator* generator = theProcessGenerator.load(std::memory_order_acquire);
  if (generator != nullptr) return generator;
  std::lock_guard<std::mutex> lock(processGeneratorCreation);
  generator = theProcessGenerator.load(std::memory_order_relaxed);
  if (generator != nullptr) return generator;
  Configuration* config = VM::Instance::inst()->config();
  if (config->sharedBootClasspath().empty() || config->bootClasspath().empty()) return nullptr;
  generator = new InstGenerator(config->sharedBootClasspath(), config->bootClasspath());
  theProcessGenerator.store(generator, std::memory_order_release);
  return generator;
}

void reportUnexpectedFailure(int frameId, const char* reason) noexcept {
  try {
    VM::Instance::inst()->zorError(
        "Failed generating class: " +
            InstGenerator::generatedClassName(frameId / InstGenerator::SLOTS_PER_CLASS) + ": " + reason,
        false);
  } catch (...) {
  }
}

}  // namespace

bool InstGenerator::generate(int frameId) {
  // Called from the class-load hook: nothing may escape into the JVM.
  try {
    InstGenerator* generator = processGenerator();
    return generator != nullptr && generator->generateBlock(frameId);
  } catch (const std::exception& e) {
    reportUnexpectedFailure(frameId, e.what());
  } catch (...) {
    reportUnexpectedFailure(frameId, "unknown error");
  }
  return false;
}

std::string InstGenerator::className(int frameId) {
  Configuration* config = VM::Instance::inst()->config();
  return config->packagePrefix() + "/f/LmInst$" + std::to_string(frameId / SLOTS_PER_CLASS);
}

std::string InstGenerator::methodName(int frameId) {
  return dispatchName(frameId % SLOTS_PER_CLASS);
}

std::string InstGenerator::generatedClassName(int classNumber) {
  return GEN_CLASS_NAME_PREFIX + std::to_string(classNumber);
}

InstGenerator::InstGenerator(std::string finalFolder, std::string tempFolder)
    : finalFolder_(std::move(finalFolder)),
      tempFolder_(std::move(tempFolder)),
      written_(new std::atomic<uint64_t>[kWords]()) {}

InstGenerator::~InstGenerator() = default;

std::string InstGenerator::finalPath(int classNumber) const {
  return finalFolder_ + "/" + generatedClassName(classNumber) + ".class";
}

bool InstGenerator::isWritten(int classNumber) const {
  uint64_t word = written_[static_cast<size_t>(classNumber) / 64].load(std::memory_order_acquire);
  return (word >> (classNumber % 64)) & 1;
}

void InstGenerator::markWritten(int classNumber) {
  written_[static_cast<size_t>(classNumber) / 64].fetch_or(uint64_t{1} << (classNumber % 64),
                                                           std::memory_order_release);
}

bool InstGenerator::generateBlock(int frameId) {
  // Frame ids count from 1; a negative one would name no class. Without its
  // folders (the configuration not filled yet) a relative name would land
  // below the file system's root or the JVM's working folder.
  if (frameId < 0 || finalFolder_.empty() || tempFolder_.empty()) return false;
  const int classNumber = frameId / SLOTS_PER_CLASS;
  if (isWritten(classNumber)) return true;
  std::lock_guard<std::mutex> lock(_m);
  if (isWritten(classNumber)) return true;
  if (!writeClass(classNumber)) return false;
  markWritten(classNumber);
  return true;
}

bool InstGenerator::writeClass(int classNumber) {
  const std::string name = generatedClassName(classNumber);
  std::vector<unsigned char> bytes;
  {
    RUD::Class model(kClassFileVersion, name, RUD::ClassModifiers::Public);
    buildModel(model, classNumber);
    if (!GeneratedClassFile::toBytes(model, bytes)) {
      VM::Instance::inst()->zorError("Failed generating class: " + name, false);
      return false;
    }
  }
  const std::string target = finalPath(classNumber);
  std::string tempPath;
  switch (GeneratedClassFile::install(tempFolder_ + "/" + name + "_temp", target, bytes, tempPath)) {
    case GeneratedClassFile::Result::Installed:
      VM::Instance::inst()->zorInfo("Generated: " + target, false);
      return true;
    case GeneratedClassFile::Result::WriteFailed:
      VM::Instance::inst()->zorError("Failed writing generated class [" + name + "] to disk: " + tempPath,
                                     false);
      return false;
    case GeneratedClassFile::Result::RenameFailed:
      // The temporary file is gone already; the methods of this block get no
      // dispatch call, and a later method of the block tries again.
      VM::Instance::inst()->zorError("Failed writing generated class [" + name + "] to disk: " + target,
                                     false);
      return false;
  }
  return false;
}

void InstGenerator::buildModel(RUD::Class& model, int classNumber) {
  const std::string self = generatedClassName(classNumber);
  model.extends("java/lang/Object");
  const RUD::u2 publicStatic = RUD::FieldModifiers::Public | RUD::FieldModifiers::Static;
  for (int slot = 0; slot < SLOTS_PER_CLASS; ++slot) {
    RUD::Field* flag = model.fields.adder(switchName(slot), "Z", publicStatic);
    flag->constantValue = RUD::Java::Int(0);

    RUD::Method* dispatch = model.methods.adder(dispatchName(slot), "()V",
                                                RUD::MethodModifiers::Public | RUD::MethodModifiers::Static);
    const long long counterId = static_cast<long long>(classNumber) * SLOTS_PER_CLASS + slot;
    GeneratedClassFile::buildCode(model, *dispatch, 1, 0, [&](RUD::CodeVisitor& w) {
      RUD::LabelId done = w.newLabel();
      w.getField(w.fieldRef(self, switchName(slot), "Z"), true);
      w.conditionalJump(RUD::Opcodes::ifeq, done);
      w.invoke(RUD::Opcodes::invokestatic, w.methodRef(DynamicInstClassGenerator::className(counterId),
                                                       DynamicInstClassGenerator::METHOD_ENTER_NAME,
                                                       DynamicInstClassGenerator::METHOD_ENTER_DESC));
      RUD::Frame none = RUD::Frame::Invalid;
      w.label(done, none);
      w.methodReturn(RUD::Java::Void::TYPE);
    });
  }
}

}  // namespace Zor
