// The configuration handed to the Java side: the builder's calls, in their
// order, as a test double of the builder (ahead of rt_sup.jar) records them
// ("name" or "name=value").

#include "JvmTest.h"

#include "jvm/Configuration.h"
#include "jvm/classes/ConfigurationBuilder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds the Java builder from the configuration, asks it for its record as one text and splits
// that at line breaks, one entry per call in call order. The result is empty if no text comes
// back.
std::vector<std::string> recordedCalls(Zor::Context* ctx, Zor::Configuration& configuration) {
  Zor::Object builder(configuration.buildVMConfig(ctx));
  EXPECT_NE(builder, Zor::Null);
  JNIEnv* jni = jvmtest::env();
  jclass cls = Zor::Classes::__ConfigurationBuilder::type->reference();
  auto text = static_cast<jstring>(
      jni->CallObjectMethod(builder.reference(), jni->GetMethodID(cls, "calls", "()Ljava/lang/String;")));
  // Checked before the string is touched, because most JNI calls are not allowed while an
  // exception is pending.
  EXPECT_FALSE(jni->ExceptionCheck());
  if (text == nullptr) return {};
  // The characters stay valid only until they are released, and each pair of get and release must
  // match. The stream and the vector hold copies, so the result outlives both.
  const char* chars = jni->GetStringUTFChars(text, nullptr);
  std::vector<std::string> calls;
  std::istringstream in(chars);
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  jni->ReleaseStringUTFChars(text, chars);
  jni->DeleteLocalRef(text);
  return calls;
}

// Cuts each entry at its first '='. Where there is none, find() returns npos and substr keeps the
// whole entry: "sTMM=0" becomes "sTMM" and "eLM" stays as it is.
std::vector<std::string> names(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& call : calls) out.push_back(call.substr(0, call.find('=')));
  return out;
}

// Turns on the 19 switches whose calls are left out while they are off. Options sent with a value
// either way, such as sNBT, are not touched.
void switchEverythingOn(Zor::Configuration& c) {
  c.setLogAllocationStats(true);
  c.setPerfMode(true);
  c.setDisableInstructionIndexInst(true);
  c.setLogFrameStats(true);
  c.setDisableExCallback(true);
  c.setDisableExCallbackInst(true);
  c.setDisableLocals(true);
  c.setDisableRuntimeInst(true);
  c.setPeriodicLog(true);
  c.setCache3rdPartyClasses(true);
  c.setDisableClassLoaderExceptions(true);
  c.setDebugInstrumentation(true);
  c.setPrintInstrumentationException(true);
  c.setPrintStatsManager(true);
  c.setVerboseInst(true);
  c.setDisableFfl(true);
  c.setLogDiagLogs(true);
  c.setEmptyFrames(true);
  c.setDisableLeafFrames(true);
}

}  // namespace

TEST(ConfigurationBuilder, AFreshConfigurationSendsItsDefaults) {
  Zor::Context ctx(jvmtest::env());
  Zor::Configuration configuration;
  // Binds the Java builder, which the later build relies on, so a failure ends the test here.
  ASSERT_TRUE(configuration.initialize(&ctx));
  // One more than the 62 calls made when every switch is on.
  EXPECT_EQ(Zor::Classes::__ConfigurationBuilder::methods.size(), 63u);
  const std::vector<std::string> expected = {
      "sCP=\"\"",  "sBC=\"\"",   "sSBC=\"\"",  "sPP=\"\"",   "sAP=\"\"",   "sWCP=\"\"",   "sSMMS=0",
      "sDSD=-1",   "sTSMMS=0",   "sTMNC=-1",   "sTNSMMS=-1", "sDMSO=\"\"", "sDCSO=\"\"",  "sDPSO=\"\"",
      "sTTMMS=-1", "sDMTO=\"\"", "sDCTO=\"\"", "sDPTO=\"\"", "sTMM=0",     "eLM",         "sFFT=-1",
      "sFol=6",    "sFil=6",     "sFll=0",     "sFfl=0",     "sFdl=0",     "sLFol=4",     "sLFil=8",
      "sLFll=4",   "sLFfl=4",    "sLFdl=4",    "sTSF=1",     "sNBT=false", "sNUJA=false", "sCMC=-1",
      "sCMLL=0",   "sISS=1024",  "sDSR=false", "sPI=\"\"",   "sMSPD=6",    "sMETU=5",     "sAT=true",
      "sII=\"\"",
  };
  // 14 texts, 24 ints, 4 booleans and eLM: switches that are off are never sent.
  EXPECT_EQ(recordedCalls(&ctx, configuration), expected);
  EXPECT_FALSE(ctx.hasException());
}

TEST(ConfigurationBuilder, EverySwitchOnMakesEveryCallInTheBuildOrder) {
  Zor::Context ctx(jvmtest::env());
  Zor::Configuration configuration;
  ASSERT_TRUE(configuration.initialize(&ctx));
  switchEverythingOn(configuration);
  // Gives one text a value that is not empty, so that the check on entry 3 can show it arriving
  // unchanged.
  configuration.setPackagePrefix("com/dunmere/lorvik/agent/a/zor");
  std::vector<std::string> calls = recordedCalls(&ctx, configuration);
  const std::vector<std::string> expected = {
      "sCP",     "sBC",   "sSBC",  "sPP",   "sAP",    "sWCP",  "eLAS",  "sSMMS", "sDSD",  "sTSMMS", "sTMNC",
      "sTNSMMS", "sDMSO", "sDCSO", "sDPSO", "sTTMMS", "sDMTO", "sDCTO", "sDPTO", "ePM",   "sTMM",   "eDIII",
      "eLFS",    "eDCB",  "eDCBI", "eDL",   "eDRI",   "eNPL",  "ec3rd", "edCLE", "eDBGM", "ePIE",   "ePSM",
      "eVI",     "eDFfl", "eLDL",  "eEF",   "eDLF",   "eLM",   "sFFT",  "sFol",  "sFil",  "sFll",   "sFfl",
      "sFdl",    "sLFol", "sLFil", "sLFll", "sLFfl",  "sLFdl", "sTSF",  "sNBT",  "sNUJA", "sCMC",   "sCMLL",
      "sISS",    "sDSR",  "sPI",   "sMSPD", "sMETU",  "sAT",   "sII",
  };
  // Only names and order are compared here; the values are covered by the test of the defaults.
  EXPECT_EQ(names(calls), expected);
  // The 43 calls of a fresh configuration plus the 19 switches.
  EXPECT_EQ(calls.size(), 62u);
  EXPECT_EQ(calls[3], "sPP=\"com/dunmere/lorvik/agent/a/zor\"");
}

TEST(ConfigurationBuilder, EachBuildReadsTheConfigurationAnew) {
  Zor::Context ctx(jvmtest::env());
  Zor::Configuration configuration;
  ASSERT_TRUE(configuration.initialize(&ctx));
  configuration.setBootTime(true);
  // Entry 32 is sNBT only in the default order. Any switch turned on whose call comes earlier
  // would shift the index.
  EXPECT_EQ(recordedCalls(&ctx, configuration)[32], "sNBT=true");
  configuration.setBootTime(false);
  std::vector<std::string> second = recordedCalls(&ctx, configuration);
  EXPECT_EQ(second[32], "sNBT=false");
  // Still 43 calls: a false sNBT is sent as a value, not left out as a switch would be. The first
  // build also left nothing behind in the second record.
  EXPECT_EQ(second.size(), 43u);
}

TEST(ConfigurationBuilder, TheIgnoredExceptionsTextGoesToItsSetter) {
  Zor::Context ctx(jvmtest::env());
  Zor::Configuration configuration;
  ASSERT_TRUE(configuration.initialize(&ctx));
  configuration.setIgnoredExceptionsInfoString("com/acme/Skip,org/x/Other,");
  // sII is the last call of the build, hence back(). The text goes over whole, with its trailing
  // comma; nothing is split or trimmed on the way.
  EXPECT_EQ(recordedCalls(&ctx, configuration).back(), "sII=\"com/acme/Skip,org/x/Other,\"");
}
