// The application's diagnostics lines, settings changes and the JVM layer's
// instrumentation question.
#include <sstream>

#include "app/AgentApp.h"
#include "config/AgentSettings.h"
#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "config/roz/RozHitStatsManager.h"
#include "core/collector/AgentCom.h"
#include "hits/HitManager.h"
#include "hits/HitV5Sender.h"
#include "hits/ThrowReportMemo.h"
#include "hits/encoders/IntrinsicManager.h"
#include "instrumentation/ClassLoadManager.h"
#include "jvm/Method.h"
#include "jvm/ScopedExecution.h"
#include "jvm/String.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/AgentClasses.h"
#include "platform/ProcessData.h"
#include "platform/ProcessImpl.h"
#include "platform/SystemImpl.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/LogMessageProto.h"
#include "stats/AgentMemoryStatsUtil.h"

// ---------------------------------------------------------------- diagnostics

std::string AgentApp::gcStatsString() {
  // Each exchange reads a counter and zeroes it in one step, so an amount added by another thread
  // at that moment is kept for the next report. The figures cover the time since the previous
  // call: 3 and 1200 give "I: 3, T: 1200 us", and a second call straight after gives zeros. The
  // two counters are taken one after the other, so an update landing between them can be split
  // over two reports.
  const int64_t count = gcCount_.exchange(0);
  const int64_t total = gcTotal_.exchange(0);
  return "I: " + std::to_string(count) + ", T: " + std::to_string(total) + " us";
}

void AgentApp::logCpuUsage() {
  ZizoDude::CPUData data;
  // Without valid data no CPU line is written, and diagnose goes on with its other lines.
  if (!ZizoDude::SystemImpl::getCPUData(data, nullptr) || !data.valid) return;
  // Linux always has the load averages; the usage form is for systems
  // without them.
  std::ostringstream line;
  // The label without a number, cpuLoad.avg, carries load5.
  line << "DIAG: CPU: cpuLoad.avg1: " << data.load1 << ", cpuLoad.avg: " << data.load5
       << ", cpuLoad.avg15: " << data.load15;
  logger_.information(line.str());
}

void AgentApp::printProcessMemoryStats() {
  std::vector<std::string> pieces;
  ZizoDude::ProcessImpl::logProcessMemoryStatus(pieces, "DIAG: PROCESS MEM: ", " | ");
  std::string line;
  for (const std::string& piece : pieces) line += piece;
  logger_.information(line);
}

void AgentApp::printProcessMemoryMaps() {
  std::vector<std::string> maps;
  ZizoDude::ProcessImpl::getProcessMemoryMaps(pid_, maps);
  // All maps go out as one log record, one tab-indented map to a line, so other threads' records
  // can't fall between them.
  std::string line = "DIAG: MEMORY MAPS: \n";
  for (const std::string& map : maps) line += "\t" + map + "\n";
  logger_.information(line);
}

void AgentApp::diagnose(Zor::Context* ctx) {
  logCpuUsage();
  logger_.information("DIAG: VM MEM: " + AgentMemoryStatsUtil::getJvmMemorySummaryString(ctx));
  logger_.information("DIAG: MP (n|i|u|c|max|t): " + AgentMemoryStatsUtil::getMemoryPoolsString(ctx));
  logger_.information("DIAG: GC (n|c|t|pn): " + AgentMemoryStatsUtil::getGCDataString(ctx));
  logger_.information("DIAG: CL: " + AgentMemoryStatsUtil::getClassLoadingString(ctx));
  // Both checks are needed: roz_ or its statistics manager may be null, and Roz may be switched
  // off in the settings while the object exists.
  RozHitStatsManager* rozStats = roz_ != nullptr ? roz_->hitStatsManager() : nullptr;
  if (AgentSettingsServices::rozEnabled() && rozStats != nullptr) {
    unsigned total = 0, full = 0, occupied = 0;
    rozStats->globalTableStats(ctx, &total, &full, &occupied);
    logger_.information("DIAG: GT: (T, F, O) = (" + std::to_string(total) + ", " + std::to_string(full) +
                        ", " + std::to_string(occupied) + ")");
  }
  // This call resets the GC counters, so calling gcStatsString elsewhere would take its counts
  // away from this line.
  logger_.information("DIAG: GC stats: " + gcStatsString());
  logger_.information("DIAG: CLF: " + classLoad_->classSenderInfoString());
  logger_.information("DIAG: PI: " + ZizoDude::ProcessImpl::processInfoToString(pid_));
  printProcessMemoryStats();
  printProcessMemoryMaps();
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  if (AgentSettingsServices::rozEnabled()) logger_.information("DIAG: NHSM: " + vm->fflStatToString());
  logger_.information("DIAG: TC: " + vm->threadsCountersToString());
  long long total = 0;
  long long native = 0;
  hitManager_->exceptionThrownCount(&total, &native);
  logger_.information("DIAG: TE: " + std::to_string(total) + " NE: " + std::to_string(native));
}

// ---------------------------------------------------------------- settings

void AgentApp::onSettingsUpdated() {
  logger_.information("Settings have been reloaded");
  // What a throw report decided may rest on a setting that changed.
  ThrowReportMemo::forgetAll();
  // Forgetting the memo needs no JVM, so it is done above in any case; the steps below need a live
  // VM and a context.
  if (!isVmLive()) return;
  Zor::ScopedExecution scope("AA-OSU", nullptr, false);
  // With no valid scope there is no context to call Java with, and this update ends without
  // reaching the Java side.
  if (!scope.valid()) return;
  IntrinsicManager::initIntrinsics(scope.context(), recordingState_.get());
  pushJavaSettings(scope.context());
}

void AgentApp::pushJavaSettings(Zor::Context* ctx) {
  namespace C = Zor::Classes;
  // The method table is used only once its class is marked as initialized; until then the prefix
  // is skipped.
  if (C::TinyKeyData::_initialized) {
    Zor::String prefix(ctx, settings()->shortUrlPrefix());
    (*static_cast<Zor::StaticVoidMethod*>(C::TinyKeyData::methods[C::TinyKeyData::kSetShortUrlPrefix]))(
        ctx, static_cast<jobject>(static_cast<void*>(prefix)));
    // A Java exception left pending would disturb the JNI calls that follow, so it is cleared
    // here, and a failure of this setter doesn't stop the next one.
    if (ctx->hasException()) ctx->clearException();
  }
  // This setter has its own check, as the two helper classes are initialized independently of each
  // other.
  if (AgentSettingsServices::rozEnabled() && C::RozTinyKeyManager::_initialized) {
    (*static_cast<Zor::StaticVoidMethod*>(C::RozTinyKeyManager::methods[C::RozTinyKeyManager::kSetKeepEtl]))(
        ctx, static_cast<jboolean>(settings()->keepEtlEnabled() ? JNI_TRUE : JNI_FALSE));
    if (ctx->hasException()) ctx->clearException();
  }
}

// Ended processes are settled before the send and only while registered and before VM death; the
// send itself happens in every case.
void AgentApp::sendHitsAndStats(Zor::Context* ctx) {
  // Settled at the registration already; here too for a registration that
  // came by another way. Once VM death started, it settles them itself (see
  // AgentRegistration::setAgentRegistered).
  if (registration_.agentRegistered() && !vmDeathStarted()) settleEndedProcesses();
  hitSender_->sendHitsAndStats(ctx);
}

void AgentApp::settleEndedProcesses() {
  // Hits of ended processes go only where they were going: to the
  // collector this agent registered with.
  sharedFolders_.sweepOnce(*hitSender_);
}

// ------------------------------------------------------ instrumentation bits

int AgentApp::getAgentInstrumentations(const std::string& className) {
  // Zero means that no feature wants the class, here without asking a single instrumenter.
  if (!AgentSettingsServices::rozEnabled() || GlobalSettings::find<bool>(Roz::DISABLE_INST)) return 0;
  const AgentSettings& s = *settings();
  struct Row {
    Feature feature;
    NativeFeatures::Instrumenter instrumenter;
    bool enabled;
  };
  // Each row ties a feature's bit to its instrumenter and its setting. The two enums are separate,
  // so a new feature needs a row here to be reported.
  const Row rows[] = {
      {DIRI, NativeFeatures::DIRI, s.keepDiriEnabled()},
      {DOZED, NativeFeatures::DOZED_RUD, s.keepDozedEnabled()},
      {TLPK, NativeFeatures::TLPK_RUD, s.keepTlpkEnabled()},
      {ZOZEZUZ, NativeFeatures::ZOZEZUZ, s.keepZozezuzEnabled()},
      {AMON, NativeFeatures::AMON_RUD, s.keepAmonEnabled()},
  };
  int bits = 0;
  for (const Row& row : rows) {
    // The setting is tested first, so the instrumenter of a disabled feature is never asked. The
    // accepted bits are joined: if only DIRI and AMON are enabled and both want the class, the
    // result is DIRI | AMON.
    if (row.enabled && features_.instrumenter(row.instrumenter).shouldInstrument(className))
      bits |= row.feature;
  }
  return bits;
}
