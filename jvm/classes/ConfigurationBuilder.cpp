#include "jvm/classes/ConfigurationBuilder.h"

#include "jvm/Configuration.h"
#include "jvm/String.h"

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

bool bindBuilder(Context* ctx) {
  return Classes::__ConfigurationBuilder::initialize(ctx);
}

Returnable<Object> build(Context* ctx, const Configuration& c) {
  Classes::__ConfigurationBuilder builder(ctx);
  {
    BuildCalls b(ctx, builder);
    b.text(1, c.cachePath());
    b.text(2, c.bootClasspath());
    b.text(3, c.sharedBootClasspath());
    b.text(4, c.packagePrefix());
    b.text(5, c.filteredPackage());
    b.text(6, c.pathToWriteExperimentalClasses());
    b.flag(7, c.logAllocationStats());
    b.integer(8, c.smallMethodsMaxSize());
    b.integer(9, c.dedupStackDepth());
    b.integer(46, c.thirdSmallMethodsMaxSize());
    b.integer(47, c.throwableMaxNativeCount());
    b.integer(48, c.thirdNoStoresMethodsMaxSize());
    b.text(49, c.disableMethodStoresOptimizations());
    b.text(50, c.disableClassStoresOptimizations());
    b.text(51, c.disablePackageStoresOptimizations());
    b.integer(52, c.thirdThrowlessMethodsMaxSize());
    b.text(53, c.disableMethodThrowlessOptimizations());
    b.text(54, c.disableClassThrowlessOptimizations());
    b.text(55, c.disablePackageThrowlessOptimizations());
    b.flag(10, c.perfMode());
    b.integer(11, c.threadMemMode());
    b.flag(12, c.disableInstructionIndexInst());
    b.flag(13, c.logFrameStats());
    b.flag(14, c.disableExCallback());
    b.flag(15, c.disableExCallbackInst());
    b.flag(16, c.disableLocals());
    b.flag(17, c.disableRuntimeInst());
    b.flag(18, c.periodicLog());
    b.flag(19, c.cache3rdPartyClasses());
    b.flag(20, c.disableClassLoaderExceptions());
    b.flag(21, c.debugInstrumentation());
    b.flag(22, c.printInstrumentationException());
    b.flag(23, c.printStatsManager());
    b.flag(24, c.verboseInst());
    b.flag(42, c.disableFfl());
    b.flag(43, c.logDiagLogs());
    b.flag(44, c.emptyFrames());
    b.flag(45, c.disableLeafFrames());
    b.flag(56, true);
    b.integer(25, c.fixFrameThreshold());
    b.integer(26, c.numOfFrameObjectLocals());
    b.integer(27, c.numOfFrameIntLocals());
    b.integer(28, c.numOfFrameLongLocals());
    b.integer(29, c.numOfFrameFloatLocals());
    b.integer(30, c.numOfFrameDoubleLocals());
    b.integer(31, c.numOfLeafFrameObjectLocals());
    b.integer(32, c.numOfLeafFrameIntLocals());
    b.integer(33, c.numOfLeafFrameLongLocals());
    b.integer(34, c.numOfLeafFrameFloatLocals());
    b.integer(35, c.numOfLeafFrameDoubleLocals());
    b.integer(36, c.tsfValue());
    b.boolean(37, c.bootTime());
    b.boolean(38, c.useJavaAllocator());
    b.integer(39, c.zozezuzMessagesCount());
    b.integer(40, c.zozezuzMinLogLevel());
    b.integer(57, c.initialStackSize());
    b.boolean(58, c.disableStackReallocation());
    b.text(41, c.prioritizedInfoString());
    b.integer(59, c.maxSnapshotsPerDay());
    b.integer(60, c.maxEncodersToUse());
    b.boolean(61, c.additionalThrottling());
    b.text(62, c.ignoredExceptionsInfoString());
  }
  return builder.makeReturnable();
}

}  // namespace

namespace Classes {

void installConfigurationBuilder() {
  Configuration::installBuilder({&bindBuilder, &build});
}

}  // namespace Classes
}  // namespace Zor
