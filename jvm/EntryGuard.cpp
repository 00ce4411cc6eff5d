#include "jvm/EntryGuard.h"

#include "jvm/Published.h"
#include "jvm/VMInstance.h"

namespace Zor {

namespace {

// Set at start-up while event threads may already report.
Published<EntryGuard::Describer> describer{nullptr};

}  // namespace

void EntryGuard::setDescriber(Describer d) {
  describer = d;
}

std::string EntryGuard::standardReason(std::exception_ptr current) {
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown.";
}

void EntryGuard::report(const char* entry, std::exception_ptr current) noexcept {
  // Describing or logging may throw too (out of memory, a log callback's own
  // failure): that is dropped here, as nothing can be done about it in a
  // JVM callback.
  try {
    Describer d = describer;
    std::string reason = d != nullptr ? d(current) : standardReason(current);
    VM::Instance::inst()->zorError(
        std::string("Error in ") + (entry != nullptr ? entry : "?") + ":\nReason: " + reason, false);
  } catch (...) {
  }
}

}  // namespace Zor
