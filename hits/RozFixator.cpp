#include "hits/RozFixator.h"

#include "config/AgentSettings.h"
#include "hits/TinyKeyData.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/JdkClasses.h"

RozFixator::RozFixator(Zor::Thread& thread, DiagLogger& trace)
    : thread_(thread), trace_(trace), engineOn_(AgentSettingsServices::rozEnabled()), fixated_(false) {}

void RozFixator::fixate(const TinyKeyData&) {
  if (!engineOn_ || fixated_) return;
  fixated_ = true;
  if (!Zor::Classes::Thread::_initialized) return;
  Zor::Classes::Thread view(thread_);
  if (view == Zor::Null) return;
  int hitIndex = view.hitIndex().get();
  long long hashKey = view.hitHashKey().get();
  trace_ << ", update tiny key link for: " << hitIndex << ", with hash: " << hashKey;
}
