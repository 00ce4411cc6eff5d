/*
 * Replaces the body of one method of a class with code that returns a Throwable's backtrace field.
 * The transform step wraps the byte-level rewrite with optional dumps before and after it, and
 * puts the new bytes in place last, so a failure at an earlier step leaves the class as it came.
 */
#include "instrumentation/SDUTransformer.h"

#include "classfile/Class.h"
#include "instrumentation/GeneratedClassFile.h"
#include "jvm/ClassBytes.h"
#include "jvm/ClassDump.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

namespace Zor {

namespace {

constexpr const char* kMethod = "gSD";
constexpr const char* kDescriptor = "(Ljava/lang/Throwable;)Ljava/lang/Object;";

}  // namespace

bool SDUTransformer::rewrite(const unsigned char* data, size_t length, std::string& out) {
  // Read over data, which the caller keeps for this call: the model ends here.
  RUD::Class model;
  RUD::ClassBytesStream in(RUD::readOver, data, data != nullptr ? length : 0);
  in >> model;
  if (in.error) return false;
  for (unsigned i = 0; i < model.methods.size(); ++i) {
    RUD::Method& method = model.methods[i];
    // A class without a matching method is not an error: it is written back and the result is
    // still true.
    if (method.name != kMethod || method.descriptor != kDescriptor || !method.code.hasData()) continue;
    RUD::Code& code = method.code;
    // Both tables refer to instruction positions of the old body, which the new one does not have.
    code.lineNumbers.clearEntries();
    code.localVariables.clearEntries();
    // One stack slot is enough: getfield replaces the loaded Throwable with its field value. Slot
    // 0 holds the argument because the method is taken to be static.
    GeneratedClassFile::buildCode(model, method, 1, 1, [](RUD::CodeVisitor& w) {
      w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
      w.getField(w.fieldRef("java/lang/Throwable", "backtrace", "Ljava/lang/Object;"), false);
      w.methodReturn(RUD::Java::ConstObjectType::TYPE);
    });
  }
  std::vector<unsigned char> bytes;
  if (!GeneratedClassFile::toBytes(model, bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool SDUTransformer::transform(Configuration& config, ClassBytes& bytes, const std::string& dumpName,
                               bool toWrite) {
  VM::Instance* vm = VM::Instance::inst();
  const std::string& folder = config.pathToWriteExperimentalClasses();
  // When dumps are asked for, one that cannot be written stops the transform.
  if (toWrite && !ClassDump::write(folder, "pre_" + dumpName + ".class", bytes.data(),
                                   static_cast<size_t>(bytes.length()))) {
    vm->zorError("SDU: transform error - failed to create/write pre transform class file", false);
    return false;
  }
  std::string rewritten;
  if (!rewrite(bytes.data(), static_cast<size_t>(bytes.length()), rewritten)) {
    vm->zorError("SDU: transform failed - invalid new RUD class", false);
    return false;
  }
  if (toWrite &&
      !ClassDump::write(folder, "post_" + dumpName + ".class",
                        reinterpret_cast<const unsigned char*>(rewritten.data()), rewritten.size())) {
    vm->zorError("SDU: transform error - failed to create/write post transform class file", false);
    return false;
  }
  bytes = rewritten;
  return true;
}

}  // namespace Zor
