// Breakpoint labels and the breakpoint visitor on a method built in memory:
// which line-table labels a breakpoint reaches, and where its call lands in
// the rewritten code.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "features/LiveDebuggingInstrumentor.h"
#include "features/LiveDebuggingJavaClassGenerator.h"
#include "features/LiveDebuggingVisitor.h"
#include "instrumentation/VisitorTestSupport.h"
#include "platform/LogCapture.h"
#include "support/TempDir.h"

namespace ld_visitor_test {

using visitor_test::Bytes;

// static void run(): line 10 stores 0, line 12 (a loop header: two table
// entries) reads it, line 14 adds one, line 12 again, line 15 returns.
Bytes loopClass() {
  visitor_test::MethodShape run{"run",
                                "()V",
                                RUD::MethodModifiers::Public | RUD::MethodModifiers::Static,
                                2,
                                1,
                                [](RUD::CodeVisitor& w, RUD::Code& code) {
                                  auto line = [&](int number) {
                                    RUD::LineNumber* entry = code.lineNumbers.preAddition().push(
                                        new RUD::LineNumber(&code.buffer, static_cast<RUD::u2>(number)));
                                    RUD::Frame none = RUD::Frame::Invalid;
                                    w.label(entry->start, none);
                                  };
                                  line(10);
                                  w.loadConstant(RUD::Java::Int(0));
                                  w.storeLocal(RUD::Java::Int::TYPE, 0);
                                  line(12);
                                  w.loadLocal(RUD::Java::Int::TYPE, 0);
                                  // The loaded value is popped again, so the stack is empty at
                                  // each line's label and a call can be put there without
                                  // disturbing operands. The loop exists in the line table alone;
                                  // the code runs straight through.
                                  w.stackManipulation(RUD::Opcodes::pop);
                                  line(14);
                                  w.nop();
                                  line(12);
                                  w.loadLocal(RUD::Java::Int::TYPE, 0);
                                  w.stackManipulation(RUD::Opcodes::pop);
                                  line(15);
                                  w.methodReturn(RUD::Java::Void::TYPE);
                                }};
  return visitor_test::buildClass(49, "p/Loop", "java/lang/Object", {run});
}

LiveDebugging::PBreakpoint breakpoint(int id, int line, int max = 1) {
  LiveDebugging::PBreakpoint b;
  b.set_id(id);
  b.set_file_path("p/Loop.java");
  b.set_line_number(line);
  b.set_enabled(true);
  b.set_max_hit_count(max);
  return b;
}

// The breakpoint visitor over a plain link that the visit ends at the
// code's writer.
visitor_test::ChainFactory chainOf(const ClassCache::BreakpointSet& set,
                                   LiveDebuggingJavaClassGenerator& generator) {
  // Set and generator are captured by reference and must outlive the factory. The tests keep both
  // as locals around the rewrite.
  return [&set, &generator](RUD::Code& code) {
    std::vector<std::unique_ptr<RUD::CodeVisitor>> chain;
    auto end = std::make_unique<RUD::CodeVisitor>();
    chain.emplace_back(
        new LiveDebuggingVisitor(*end, LiveDebuggingInstrumentor::getBreakpointLabels(code, set), generator));
    chain.push_back(std::move(end));
    return chain;
  };
}

// Classes are numbered in the order they are generated, so with a new generator LD1 belongs to the
// first breakpoint that needs one, whatever its id.
const std::string kCall1 = "invokestatic com/dunmere/lorvik/agent/a/zor/LD1.h ()V";
const std::string kCall2 = "invokestatic com/dunmere/lorvik/agent/a/zor/LD2.h ()V";

// The listing is the complete method, so a missing, extra or misplaced call shows up as a
// difference.
struct PlacementCase {
  const char* what;
  std::vector<LiveDebugging::PBreakpoint> breakpoints;
  std::vector<std::string> listing;
};

// A breakpoint on a line without an entry moves to the next greater line: 13 goes to 14 and 3 goes
// to 10, while 16 has nothing after 15 and is dropped. Where a line has two entries both calls
// name LD1, so they share one counter.
TEST(LiveDebuggingVisitor, EachBreakpointCallsItsClassAtTheStartOfItsLine) {
  TestApplicationServices services("LiveDebuggingVisitorPlacement");
  const std::vector<PlacementCase> cases = {
      {"line 10: before the line's first instruction",
       {breakpoint(1, 10)},
       {kCall1, "const 0", "istore 0", "iload 0", "pop", "nop", "iload 0", "pop", "return"}},
      {"line 12 has two entries: a call at both",
       {breakpoint(1, 12)},
       {"const 0", "istore 0", kCall1, "iload 0", "pop", "nop", kCall1, "iload 0", "pop", "return"}},
      {"line 13 is missing: the next greater line, 14",
       {breakpoint(1, 13)},
       {"const 0", "istore 0", "iload 0", "pop", kCall1, "nop", "iload 0", "pop", "return"}},
      {"before the first line: the first line",
       {breakpoint(1, 3)},
       {kCall1, "const 0", "istore 0", "iload 0", "pop", "nop", "iload 0", "pop", "return"}},
      {"past the last line: no call",
       {breakpoint(1, 16)},
       {"const 0", "istore 0", "iload 0", "pop", "nop", "iload 0", "pop", "return"}},
      {"two breakpoints, each its own class",
       {breakpoint(1, 10), breakpoint(2, 15)},
       {kCall1, "const 0", "istore 0", "iload 0", "pop", "nop", "iload 0", "pop", kCall2, "return"}},
  };
  for (const PlacementCase& row : cases) {
    SCOPED_TRACE(row.what);
    // A new folder and generator for each row start the numbering at LD1 again.
    ostrel_test::TempDir folder;
    LiveDebuggingJavaClassGenerator generator(folder.path());
    ClassCache::BreakpointSet set(row.breakpoints.begin(), row.breakpoints.end());
    const Bytes out = visitor_test::rewrite(loopClass(), "run", chainOf(set, generator));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(visitor_test::listing(out, "run"), row.listing);
  }
}

TEST(LiveDebuggingVisitor, ALabelReachedByTwoBreakpointsGoesToTheLaterOneInSetOrder) {
  const Bytes bytes = loopClass();
  std::unique_ptr<RUD::Class> model = readClass(bytes);
  RUD::Code& code = visitor_test::findMethod(*model, "run")->code;
  // 13 and 14 both land on line 14's label; 12 has two labels.
  ClassCache::BreakpointSet set{breakpoint(4, 13), breakpoint(9, 14), breakpoint(6, 12)};
  const LiveDebuggingVisitor::LabelMap labels = LiveDebuggingInstrumentor::getBreakpointLabels(code, set);
  ASSERT_EQ(labels.size(), 3u);
  std::vector<int> ids;
  for (const auto& entry : labels) ids.push_back(entry.second.id());
  // The map is keyed by label, so its order says nothing about ids; sorting makes the comparison
  // stable.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{6, 6, 9}));
}

TEST(LiveDebuggingVisitor, NoClassNoCall) {
  TestApplicationServices services("LiveDebuggingVisitorNoClass");
  ostrel_test::TempDir folder;
  const std::string blocked = folder.path() + "/blocked";
  // A plain file stands where the generator needs a folder, so generate returns an empty name.
  std::ofstream(blocked) << "x";
  LiveDebuggingJavaClassGenerator generator(blocked);
  ClassCache::BreakpointSet set{breakpoint(1, 12)};
  const Bytes out = visitor_test::rewrite(loopClass(), "run", chainOf(set, generator));
  ASSERT_FALSE(out.empty());
  // The rewrite still succeeds and gives the method's own instructions. A call to a class that was
  // not stored would fail when the line runs.
  EXPECT_EQ(
      visitor_test::listing(out, "run"),
      (std::vector<std::string>{"const 0", "istore 0", "iload 0", "pop", "nop", "iload 0", "pop", "return"}));
}

}  // namespace ld_visitor_test
