// Built by the BindingRowNames tests, not by the test binaries: a member
// table with one row inserted in the middle. With the row's index named
// (OSTREL_ROW_NAMED) it compiles and every later accessor keeps its member;
// without a name it must not compile.

#include "jvm/Binding.h"

namespace {

#ifdef OSTREL_ROW_NAMED
#define INSERTED_ROW(X) X(kInserted, field, "inserted$", "I")
#else
#define INSERTED_ROW(X) X(, field, "inserted$", "I")
#endif

#define PROBE_ROWS(X)             \
  X(kRun, method, "run", "()V")   \
  X(kFirst, field, "first$", "J") \
  INSERTED_ROW(X)                 \
  X(kLast, staticField, "last$", "Z")

struct Probe : Zor::Classes::ClassBinding<Probe> {
  static constexpr const char* className = "ostrel/test/Probe";
  ZOR_ROW_INDEXES(PROBE_ROWS);
  static std::vector<Zor::Classes::Member> members() { return {ZOR_ROW_MEMBERS(PROBE_ROWS)}; }
};

static_assert(Probe::kRun == 0 && Probe::kMethodCount == 1, "methods count apart from fields");
static_assert(Probe::kFirst == 0 && Probe::kLast == 2 && Probe::kFieldCount == 3,
              "the inserted row moves kLast");

}  // namespace

// Keeps the table's list in the object file.
std::vector<Zor::Classes::Member> bindingRowNamesProbe() {
  return Probe::members();
}
