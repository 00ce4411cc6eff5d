#include "jvm/classes/ConfigurationBuilder.h"

#include "jvm/String.h"
#include "jvm/classes/Configuration.h"

#include <memory>
#include <vector>

namespace Zor {
namespace Classes {

namespace {

enum Kind { kText, kInt, kBool, kSwitch };

const char* descriptorOf(Kind kind) {
  switch (kind) {
    case kText:
      return "(Ljava/lang/String;)V";
    case kInt:
      return "(I)V";
    case kBool:
      return "(Z)V";
    default:
      return "()V";
  }
}

struct Setter {
  const char* name;
  Kind kind;
};

// The setters by position (1..62).
const Setter kSetters[] = {
    {"sCP", kText},     {"sBC", kText},     {"sSBC", kText},   {"sPP", kText},     {"sAP", kText},
    {"sWCP", kText},    {"eLAS", kSwitch},  {"sSMMS", kInt},   {"sDSD", kInt},     {"ePM", kSwitch},
    {"sTMM", kInt},     {"eDIII", kSwitch}, {"eLFS", kSwitch}, {"eDCB", kSwitch},  {"eDCBI", kSwitch},
    {"eDL", kSwitch},   {"eDRI", kSwitch},  {"eNPL", kSwitch}, {"ec3rd", kSwitch}, {"edCLE", kSwitch},
    {"eDBGM", kSwitch}, {"ePIE", kSwitch},  {"ePSM", kSwitch}, {"eVI", kSwitch},   {"sFFT", kInt},
    {"sFol", kInt},     {"sFil", kInt},     {"sFll", kInt},    {"sFfl", kInt},     {"sFdl", kInt},
    {"sLFol", kInt},    {"sLFil", kInt},    {"sLFll", kInt},   {"sLFfl", kInt},    {"sLFdl", kInt},
    {"sTSF", kInt},     {"sNBT", kBool},    {"sNUJA", kBool},  {"sCMC", kInt},     {"sCMLL", kInt},
    {"sPI", kText},     {"eDFfl", kSwitch}, {"eLDL", kSwitch}, {"eEF", kSwitch},   {"eDLF", kSwitch},
    {"sTSMMS", kInt},   {"sTMNC", kInt},    {"sTNSMMS", kInt}, {"sDMSO", kText},   {"sDCSO", kText},
    {"sDPSO", kText},   {"sTTMMS", kInt},   {"sDMTO", kText},  {"sDCTO", kText},   {"sDPTO", kText},
    {"eLM", kSwitch},   {"sISS", kInt},     {"sDSR", kBool},   {"sMSPD", kInt},    {"sMETU", kInt},
    {"sAT", kBool},     {"sII", kText},
};

}  // namespace

const std::vector<Member>& __ConfigurationBuilder::members() {
  static const std::vector<Member> list = [] {
    std::vector<Member> all = {{false, false, "<init>", "()V"}};
    for (const Setter& s : kSetters) all.push_back({false, false, s.name, descriptorOf(s.kind)});
    return all;
  }();
  return list;
}

__ConfigurationBuilder::__ConfigurationBuilder(Context* ctx) : ::Zor::Object(ctx) {
  if (!_initialized) return;
  ::Zor::Object::operator=((*static_cast<InitMethod*>(methods[0]))(ctx));
}

}  // namespace Classes

namespace {

// One build: the setter calls on one builder, keeping the Java strings
// alive until the build returns.
class BuildCalls {
 public:
  BuildCalls(Context* ctx, Classes::__ConfigurationBuilder& builder) : ctx_(ctx), builder_(builder) {}

  void text(int position, const std::string& value) {
    texts_.emplace_back(new String(ctx_, value));
    call(position, static_cast<jobject>(static_cast<void*>(*texts_.back())));
  }
  void integer(int position, int32_t value) { call(position, static_cast<jint>(value)); }
  void boolean(int position, bool value) { call(position, static_cast<int>(value ? JNI_TRUE : JNI_FALSE)); }
  void flag(int position, bool on) {
    if (on) call(position);
  }

 private:
  template <class... Args>
  void call(int position, Args... args) {
    auto* setter = static_cast<MemberVoidMethod*>(Classes::__ConfigurationBuilder::methods[position]);
    (*setter)(builder_, nullptr, args...);
    // The sequence goes on whatever a setter did, but JNI allows no further
    // call while an exception is pending.
    if (ctx_->jni()->ExceptionCheck() == JNI_TRUE) ctx_->jni()->ExceptionClear();
  }

  Context* ctx_;
  Classes::__ConfigurationBuilder& builder_;
  std::vector<std::unique_ptr<String>> texts_;
};

}  // namespace

bool Configuration::initialize(Context* ctx) {
  return Classes::__ConfigurationBuilder::initialize(ctx);
}

Returnable<Object> Configuration::buildVMConfig(Context* ctx) {
  Classes::__ConfigurationBuilder builder(ctx);
  {
    BuildCalls b(ctx, builder);
    b.text(1, cachePath());
    b.text(2, bootClasspath());
    b.text(3, sharedBootClasspath());
    b.text(4, packagePrefix());
    b.text(5, filteredPackage());
    b.text(6, pathToWriteExperimentalClasses());
    b.flag(7, logAllocationStats());
    b.integer(8, smallMethodsMaxSize());
    b.integer(9, dedupStackDepth());
    b.integer(46, thirdSmallMethodsMaxSize());
    b.integer(47, throwableMaxNativeCount());
    b.integer(48, thirdNoStoresMethodsMaxSize());
    b.text(49, disableMethodStoresOptimizations());
    b.text(50, disableClassStoresOptimizations());
    b.text(51, disablePackageStoresOptimizations());
    b.integer(52, thirdThrowlessMethodsMaxSize());
    b.text(53, disableMethodThrowlessOptimizations());
    b.text(54, disableClassThrowlessOptimizations());
    b.text(55, disablePackageThrowlessOptimizations());
    b.flag(10, perfMode());
    b.integer(11, threadMemMode());
    b.flag(12, disableInstructionIndexInst());
    b.flag(13, logFrameStats());
    b.flag(14, disableExCallback());
    b.flag(15, disableExCallbackInst());
    b.flag(16, disableLocals());
    b.flag(17, disableRuntimeInst());
    b.flag(18, periodicLog());
    b.flag(19, cache3rdPartyClasses());
    b.flag(20, disableClassLoaderExceptions());
    b.flag(21, debugInstrumentation());
    b.flag(22, printInstrumentationException());
    b.flag(23, printStatsManager());
    b.flag(24, verboseInst());
    b.flag(42, disableFfl());
    b.flag(43, logDiagLogs());
    b.flag(44, emptyFrames());
    b.flag(45, disableLeafFrames());
    b.flag(56, true);
    b.integer(25, fixFrameThreshold());
    b.integer(26, numOfFrameObjectLocals());
    b.integer(27, numOfFrameIntLocals());
    b.integer(28, numOfFrameLongLocals());
    b.integer(29, numOfFrameFloatLocals());
    b.integer(30, numOfFrameDoubleLocals());
    b.integer(31, numOfLeafFrameObjectLocals());
    b.integer(32, numOfLeafFrameIntLocals());
    b.integer(33, numOfLeafFrameLongLocals());
    b.integer(34, numOfLeafFrameFloatLocals());
    b.integer(35, numOfLeafFrameDoubleLocals());
    b.integer(36, tsfValue());
    b.boolean(37, bootTime());
    b.boolean(38, useJavaAllocator());
    b.integer(39, zozezuzMessagesCount());
    b.integer(40, zozezuzMinLogLevel());
    b.integer(57, initialStackSize());
    b.boolean(58, disableStackReallocation());
    b.text(41, prioritizedInfoString());
    b.integer(59, maxSnapshotsPerDay());
    b.integer(60, maxEncodersToUse());
    b.boolean(61, additionalThrottling());
    b.text(62, ignoredExceptionsInfoString());
  }
  return builder.makeReturnable();
}

}  // namespace Zor
