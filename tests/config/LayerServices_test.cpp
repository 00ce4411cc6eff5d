/*
 * Checks the function pointers through which lower layers ask the configuration for answers:
 * minimal answers before LayerServices::install(), the configuration's own functions after it. The
 * pointers are static, so an install in one case would be visible in the next; the fixture
 * therefore saves them before the test body and restores them afterwards.
 */
#include "config/LayerServices.h"

#include "config/AgentPaths.h"
#include "config/AgentSettings.h"
#include "config/java/JavaInternalUtil.h"
#include "jvm/classes/DiagServices.h"
#include "jvm/classes/VMClassesInitializer.h"

#include <gtest/gtest.h>

namespace {

// The hooks of the layers below, put back after each case (sanitizer runs
// share one process between cases).
class LayerServicesTest : public testing::Test {
 protected:
  void TearDown() override {
    DiagServices::loggingDir = savedLoggingDir_;
    DiagServices::throwableStackTrace = savedStackTrace_;
    DiagServices::verboseDiag = savedVerboseDiag_;
    DiagServices::rozVerboseDiagnostic = savedRozVerboseDiag_;
    Zor::VMClassesInitializer::rozEnabled = savedRozEnabled_;
    AgentSettingsServices::rozEnabled = savedSettingsRoz_;
  }

  // These initialisers run when the fixture is constructed, ahead of the test body, so they catch
  // the hooks before install() can change them. A newly installed hook needs a copy here and a
  // line in TearDown.
  decltype(DiagServices::loggingDir) savedLoggingDir_ = DiagServices::loggingDir;
  decltype(DiagServices::throwableStackTrace) savedStackTrace_ = DiagServices::throwableStackTrace;
  decltype(DiagServices::verboseDiag) savedVerboseDiag_ = DiagServices::verboseDiag;
  decltype(DiagServices::rozVerboseDiagnostic) savedRozVerboseDiag_ = DiagServices::rozVerboseDiagnostic;
  decltype(Zor::VMClassesInitializer::rozEnabled) savedRozEnabled_ = Zor::VMClassesInitializer::rozEnabled;
  decltype(AgentSettingsServices::rozEnabled) savedSettingsRoz_ = AgentSettingsServices::rozEnabled;
};

}  // namespace

TEST_F(LayerServicesTest, BelowTheConfigurationTheLeastAnswersHoldUntilInstalled) {
  EXPECT_EQ(DiagServices::loggingDir(), "");
  EXPECT_NE(DiagServices::throwableStackTrace, &JavaInternalUtil::getThrowableStackTrace);
  EXPECT_FALSE(Zor::VMClassesInitializer::rozEnabled());
}

TEST_F(LayerServicesTest, InstallHandsTheBindingsThisLayersAnswers) {
  LayerServices::install();
  EXPECT_EQ(DiagServices::loggingDir, &AgentPaths::loggingDir);
  EXPECT_EQ(DiagServices::throwableStackTrace, &JavaInternalUtil::getThrowableStackTrace);
  // The engine switch is read through the settings' own hook at each call.
  for (bool on : {true, false}) {
    // The unary plus turns each captureless lambda into a plain function pointer, the form in
    // which the hook is stored.
    AgentSettingsServices::rozEnabled = on ? +[] { return true; } : +[] { return false; };
    EXPECT_EQ(Zor::VMClassesInitializer::rozEnabled(), on);
  }
}
