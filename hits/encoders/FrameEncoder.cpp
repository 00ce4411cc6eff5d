#include "hits/encoders/FrameEncoder.h"

#include <string>

#include "config/hits/HitErrorMonitor.h"
#include "config/java/JavaInternalUtil.h"
#include "hits/RecordingLocationCalculator.h"
#include "hits/RecordingStateManager.h"
#include "hits/encoders/CartMonitor.h"
#include "hits/encoders/EncoderSettings.h"
#include "hits/encoders/FlagFrameHandlerV5.h"
#include "hits/encoders/HitBabushka.h"
#include "hits/encoders/LocalEncoder.h"
#include "hits/encoders/ObjectPoolEncoder.h"
#include "instrumentation/ClassCache.h"
#include "jvm/Class.h"
#include "jvm/DebugUtil.h"
#include "jvm/Local.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Storage.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/DiagLogger.h"
#include "platform/ApplicationServices.h"
#include "platform/FailedStorageLogger.h"
#include "platform/Json.h"
#include "platform/MirvaneLogger.h"
#include "protocol/messages/HitV5.pb.h"

namespace {

constexpr int kSynthetic = 0x1000;

// The position of the frame in the method as it was before instrumentation;
// -1 when it lies in the agent's own code or cannot be given.
int originalInstructionIndex(Zor::StackFrame& frame, RecordingStateManager* recording) {
  if (recording == nullptr) return RecordingLocationCalculator::NO_INDEX;
  const int index = recording->locationCalculator().getOriginalInstructionIndex(frame, true);
  return index == RecordingLocationCalculator::INSERTED ? RecordingLocationCalculator::NO_INDEX : index;
}

}  // namespace

bool FrameEncoder::encode(Zor::StackFrame& frame, HitV5::PHitV5MetadataFrame* meta, ObjectPoolEncoder& pool,
                          Json& frameElement, HitBabushka& context) {
  const EncoderSettings& settings = context.settings();
  Zor::Method& method = frame.method();
  if (settings.verboseDiag)
    context.diag() << "FrameEncoder for " << DebugUtil::methodDebugName(method) << std::endl;
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) {
    const std::string text = "FrameEncoder: Cannot acquire declaring clazz of frame, skipping frame.";
    ApplicationServices::logger().error(text);
    context.errorMonitor().reportError(text);
    return false;
  }
  ObjectPoolEncoder::CacheHandle cache(cls.storage());
  if (cache == Zor::Null) {
    FailedStorageLogger::shared().logFailedStorage(cls);
    context.errorMonitor().reportError("FrameEncoder: Unable to retrieve classStorage for: " +
                                       cls.internalName());
    return false;
  }
  const bool inFilter = cache->inFilter;
  const bool relevant = cache->relevant();
  const bool walked = relevant || (settings.keepVoidWalk && !cache->banned);
  if (!walked) {
    meta->set_is_banned(cache->banned);
    return true;
  }
  const char* name = method.name();
  const char* desc = method.desc();
  meta->set_class_name(cls.internalName());
  meta->set_method_name(name != nullptr ? name : "");
  meta->set_method_desc(desc != nullptr ? desc : "");
  meta->set_frame_index(frame.depth());
  meta->set_in_filter(inFilter);
  meta->set_loader_index(JavaInternalUtil::getLoaderIndex(cls));
  initFrameType(context.frameHandler(), frame, meta, inFilter);
  if (!relevant) return true;

  const int modifiers = method.modifiers();
  if (modifiers != -1 && (modifiers & kSynthetic) != 0)
    meta->mutable_frame_flags()->set_type(HitV5::SYNTHETIC_FRAME);
  meta->set_instruction_index(originalInstructionIndex(frame, context.recording()));
  if (settings.debugLde) {
    ApplicationServices::logger().information("writeStackFrame: d:" + std::to_string(frame.depth()) +
                                              " n:" + cls.internalName() + "::" + meta->method_name() +
                                              "::" + meta->method_desc());
  }
  if (const char* source = cls.sourceFileName()) meta->set_source_file_name(source);
  if (const char* path = cls.sourceFilePath()) meta->set_source_file_path(path);
  return handleLocals(frame, method, meta, pool, frameElement, context);
}

void FrameEncoder::initFrameType(FlagFrameHandlerV5* handler, Zor::StackFrame& frame,
                                 HitV5::PHitV5MetadataFrame* meta, bool inFilter) {
  const int type = handler != nullptr ? handler->v5FrameType(frame) : FlagFrameHandlerV5::REGULAR;
  HitV5::PFrameType frameType;
  if (type == FlagFrameHandlerV5::CATCH)
    frameType = inFilter ? HitV5::CATCH_FRAME : HitV5::IRRELEVANT_CATCH_FRAME;
  else
    frameType = inFilter ? HitV5::REGULAR_FRAME : HitV5::IRRELEVANT_FRAME;
  meta->mutable_frame_flags()->set_type(frameType);
}

bool FrameEncoder::handleLocals(Zor::StackFrame& frame, Zor::Method& method, HitV5::PHitV5MetadataFrame* meta,
                                ObjectPoolEncoder& pool, Json& frameElement, HitBabushka& context) {
  int position = frame.location();
  if (Zor::VM::Capabilities::capabilities.countInstructionIndexes)
    position = RecordingLocationCalculator::fromBCLocation(method, position);
  Json& locals = frameElement["locals"];
  CartMonitor& cart = context.cart();
  unsigned outOfScope = 0;
  unsigned errors = 0;
  unsigned recorded = 0;
  unsigned total = 0;
  Zor::LocalTable& table = method.locals();
  if (table != Zor::Null) {
    total = static_cast<unsigned>(table.size());
    for (Zor::Local& local : table) {
      // Switched off by the user: the frame's flags say it had locals and
      // that none was recorded.
      if (context.settings().noLocals || !cart.shouldRecordLocal()) break;
      // The end is included: the JVM's tables define validity that way.
      if (position < local.start() || position > local.end()) {
        ++outOfScope;
        continue;
      }
      // Built aside: a local found out of scope leaves no element behind.
      Json entry;
      int readError = JVMTI_ERROR_NONE;
      if (LocalEncoder::encode(frame, local, pool, entry, &readError)) {
        locals.add(entry);
        cart.incrementRecordedLocals();
        ++recorded;
        continue;
      }
      // Dealt with here, by the read's own error: none is left in the
      // context for a later call to take as its own.
      if (Zor::Context* ctx = method.context()) ctx->setErrorCode(JVMTI_ERROR_NONE);
      if (refusedAtRangeEnd(position, local.end(), readError)) {
        // An answer, not a failure.
        ++outOfScope;
      } else {
        locals.add(entry);
        const std::string text = "FrameEncoder: failed to encode local with index " +
                                 std::to_string(local.index()) +
                                 " for method: " + DebugUtil::methodDebugName(method);
        ApplicationServices::logger().error(text);
        context.errorMonitor().reportError(text);
        ++errors;
      }
    }
  }
  context.diag() << "localsSuccessfullyRecorded:" << recorded << ", outOfScopeCount: " << outOfScope
                 << std::endl;
  updateFrameFlags(meta, cart, outOfScope, errors, recorded, total);
  return true;
}

bool FrameEncoder::refusedAtRangeEnd(int position, int rangeEnd, int readError) {
  // JVMTI counts the end of a range in, the class file does not: javac ends
  // a block's locals at the first instruction after the block, which is
  // also where a branch that skipped the block lands. There HotSpot holds a
  // reference local's slot as no reference and refuses the read with
  // JVMTI_ERROR_TYPE_MISMATCH (measured on JDK 17 and 25, interpreted and
  // compiled frames). JVMTI_ERROR_INVALID_SLOT, JVMTI's other answer for a
  // slot without the local's value, is taken the same way. At the end either
  // means the local is gone; a refusal inside the range, or another error,
  // is a fault and reported.
  return position == rangeEnd &&
         (readError == JVMTI_ERROR_TYPE_MISMATCH || readError == JVMTI_ERROR_INVALID_SLOT);
}

void FrameEncoder::updateFrameFlags(HitV5::PHitV5MetadataFrame* meta, CartMonitor& cart, unsigned outOfScope,
                                    unsigned errors, unsigned recorded, unsigned total) {
  HitV5::PFrameFlags* flags = meta->mutable_frame_flags();
  if (recorded == total)
    flags->set_locals_recorded_state(HitV5::ALL);
  else
    flags->set_locals_recorded_state(recorded > 0 ? HitV5::SOME : HitV5::NONE);
  flags->set_locals_out_of_scope(static_cast<int32_t>(outOfScope));
  flags->set_locals_recording_error_count(static_cast<int32_t>(errors));
  flags->set_cart_state(cart.didCartPreventedRecordForCurrentFrame() ? HitV5::CART_PREVENT : HitV5::CART_OK);
}
