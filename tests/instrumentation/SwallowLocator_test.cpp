// The swallowed-exception scan on a javac fixture, as compiled and as
// rewritten by the capture engine's chain: both give the handlers' indexes
// in the method as compiled.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "BlituChainSupport.h"
#include "BlituTestSupport.h"
#include "classfile/support/JdkClasses.h"
#include "instrumentation/blitu/SwallowLocator.h"

namespace {

using blitu_test::Bytes;
using blitu_test::ParsedClass;
using Words = std::vector<unsigned short>;
using Range = SwallowLocator::LocalRange;

Bytes swallowsClass() {
  Bytes bytes;
  EXPECT_TRUE(
      ClassFiles::readFile(std::string(OSTREL_BLITU_CLASSES) + "/ostrel/blitu/Swallows.class", bytes));
  return bytes;
}

std::vector<FinallySegmenter::Handler> handlersOf(const Code& code) {
  std::vector<FinallySegmenter::Handler> out;
  for (const ExceptionTable& e : code.exceptionTable) out.push_back({e.handlerPc, e.catchType});
  return out;
}

std::vector<Range> localsOf(const ParsedClass& pc, const Code& code) {
  std::vector<Range> out;
  for (const auto& a : code.attributes) {
    if (a == nullptr || pc.text(a->nameIndex) != ClassConstants::LOCAL_VAR_TABLE) continue;
    for (const LocalVariable& lv : static_cast<const LocalVariableTable&>(*a).localVariables) {
      out.push_back({lv.startPc, lv.startPc + lv.length, lv.index});
    }
  }
  return out;
}

// The instruction index (as compiled) of the handler of the n-th typed
// entry of the method's exception table.
int typedHandlerIndex(const Code& code, int n) {
  const std::vector<long> offsets = blitu_test::offsetsOf(code);
  for (const ExceptionTable& e : code.exceptionTable) {
    if (e.catchType == 0 || n-- > 0) continue;
    return static_cast<int>(std::find(offsets.begin(), offsets.end(), e.handlerPc) - offsets.begin());
  }
  return -1;
}

// Locals without the catch variable of the n-th typed entry: the local
// whose range starts first after the handler's start (right after its
// store as compiled, after the agent's catch-site call as rewritten).
std::vector<Range> withoutCatchVariable(const Code& code, std::vector<Range> locals, int n) {
  for (const ExceptionTable& e : code.exceptionTable) {
    if (e.catchType == 0 || n-- > 0) continue;
    auto first = locals.end();
    for (auto it = locals.begin(); it != locals.end(); ++it) {
      if (it->start > e.handlerPc && (first == locals.end() || it->start < first->start)) first = it;
    }
    if (first != locals.end()) locals.erase(first);
    break;
  }
  return locals;
}

using SwallowLocatorTest = blitu_test::RozSettingsTest;

}  // namespace

TEST_F(SwallowLocatorTest, HandlersThatNeverReadTheirExceptionAreListedAsCompiledAndAsRewritten) {
  blitu_test::prepareChainRewrites(true);
  const Bytes original = swallowsClass();
  blitu_test::ChainRewrite rewritten = blitu_test::rewriteWithChain(original, true);
  ASSERT_TRUE(rewritten.ok);
  ParsedClass before(original);
  ParsedClass after(rewritten.bytes);
  // Per method: the typed entries (in table order) whose handlers ignore
  // their exception.
  const std::map<std::string, std::vector<int>> cases = {
      {"ignored", {0}}, {"looked", {}}, {"lookedLate", {}}, {"onlyFinally", {}},
      {"mixed", {1}},   {"multi", {0}}, {"none", {}},
  };
  for (const auto& [method, swallowing] : cases) {
    SCOPED_TRACE(method);
    const Code* oldCode = before.code(method);
    const Code* newCode = after.code(method);
    ASSERT_NE(oldCode, nullptr);
    ASSERT_NE(newCode, nullptr);
    Words expected = {static_cast<unsigned short>(swallowing.size())};
    for (int n : swallowing) expected.push_back(static_cast<unsigned short>(typedHandlerIndex(*oldCode, n)));

    const std::vector<Range> oldLocals = localsOf(before, *oldCode);
    Words asCompiled;
    ASSERT_TRUE(SwallowLocator::locationsFromTable(before.view(oldCode, false), handlersOf(*oldCode),
                                                   &oldLocals, 0, asCompiled));
    EXPECT_EQ(asCompiled, expected);

    const std::string key = method + before.desc(*before.method(method));
    const std::vector<Range> newLocals = localsOf(after, *newCode);
    Words asRewritten;
    ASSERT_TRUE(SwallowLocator::locationsFromTable(after.view(newCode, rewritten.frames.at(key) > 0),
                                                   handlersOf(*newCode), &newLocals, 0, asRewritten));
    EXPECT_EQ(asRewritten, expected);
  }
}

TEST_F(SwallowLocatorTest, AHandlerWithoutVariableCountsWhenItStoresTheExceptionFirst) {
  blitu_test::prepareChainRewrites(true);
  const Bytes original = swallowsClass();
  blitu_test::ChainRewrite rewritten = blitu_test::rewriteWithChain(original, true);
  ASSERT_TRUE(rewritten.ok);
  for (const Bytes* bytes : std::vector<const Bytes*>{&original, &rewritten.bytes}) {
    ParsedClass pc(*bytes);
    SCOPED_TRACE(bytes == &original ? "as compiled" : "as rewritten");
    ParsedClass compiled(original);
    // Whether the method's code carries a capture-engine frame.
    auto framed = [&](const char* method) {
      return bytes == &rewritten.bytes &&
             rewritten.frames.at(method + compiled.desc(*compiled.method(method))) > 0;
    };
    // looked reads its exception, but without its variable nothing tells
    // the read apart: its handler stores the exception first, so it counts.
    const Code* looked = pc.code("looked");
    ASSERT_NE(looked, nullptr);
    const std::vector<Range> lookedLocals = withoutCatchVariable(*looked, localsOf(pc, *looked), 0);
    Words w;
    ASSERT_TRUE(SwallowLocator::locationsFromTable(pc.view(looked, framed("looked")), handlersOf(*looked),
                                                   &lookedLocals, 0, w));
    EXPECT_EQ(w, (Words{1, static_cast<unsigned short>(typedHandlerIndex(*compiled.code("looked"), 0))}));

    // Unread variables come first, then the handlers without a variable:
    // mixed's second handler ignores its variable, its first lost its own.
    const Code* mixed = pc.code("mixed");
    const std::vector<Range> mixedLocals = withoutCatchVariable(*mixed, localsOf(pc, *mixed), 0);
    ASSERT_TRUE(SwallowLocator::locationsFromTable(pc.view(mixed, framed("mixed")), handlersOf(*mixed),
                                                   &mixedLocals, 0, w));
    const Code* compiledMixed = compiled.code("mixed");
    EXPECT_EQ(w, (Words{2, static_cast<unsigned short>(typedHandlerIndex(*compiledMixed, 1)),
                        static_cast<unsigned short>(typedHandlerIndex(*compiledMixed, 0))}));

    // An empty table: every typed handler is without a variable.
    const Code* ignored = pc.code("ignored");
    const std::vector<Range> none;
    ASSERT_TRUE(SwallowLocator::locationsFromTable(pc.view(ignored, framed("ignored")), handlersOf(*ignored),
                                                   &none, 0, w));
    EXPECT_EQ(w, (Words{1, static_cast<unsigned short>(typedHandlerIndex(*compiled.code("ignored"), 0))}));
  }
}

TEST_F(SwallowLocatorTest, NoLocalVariableTableOrAnUnplaceableHandlerGivesNoLocations) {
  ParsedClass pc(swallowsClass());
  const Code* code = pc.code("ignored");
  ASSERT_NE(code, nullptr);
  Words w = {7};
  EXPECT_FALSE(SwallowLocator::locationsFromTable(pc.view(code, false), handlersOf(*code), nullptr, 0, w));
  // A handler start inside an instruction (the call after the first load)
  // has no instruction index.
  const std::vector<long> offsets = blitu_test::offsetsOf(*code);
  ASSERT_GE(offsets.size(), 3u);
  ASSERT_GT(offsets[2] - offsets[1], 1) << "a multi-byte instruction";
  const std::vector<Range> locals = localsOf(pc, *code);
  const std::vector<FinallySegmenter::Handler> inside = {{static_cast<int>(offsets[1] + 1), 5}};
  EXPECT_FALSE(SwallowLocator::locationsFromTable(pc.view(code, false), inside, &locals, 0, w));
}

TEST(SwallowLocator, OnlyJavaAndKotlinSourcesAreScanned) {
  struct Case {
    const char* name;
    bool scanned;
  };
  for (const Case& c :
       {Case{"Shop.java", true}, Case{"Shop.kt", true}, Case{"Shop.groovy", false}, Case{"Shop.scala", false},
        Case{"Shop.kts", false}, Case{"java", false}, Case{"", false}, Case{nullptr, false}}) {
    EXPECT_EQ(SwallowLocator::hasSwallowSource(c.name), c.scanned) << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST(SwallowLocator, AFrameIsASwallowExactlyAtAListedIndex) {
  const unsigned short list[] = {2, 7, 19};
  const unsigned short empty[] = {0};
  EXPECT_TRUE(SwallowLocator::holds(list, 7));
  EXPECT_TRUE(SwallowLocator::holds(list, 19));
  EXPECT_FALSE(SwallowLocator::holds(list, 8));
  EXPECT_FALSE(SwallowLocator::holds(list, 2)) << "the count is no index";
  EXPECT_FALSE(SwallowLocator::holds(list, -1)) << "a location that could not be placed";
  EXPECT_FALSE(SwallowLocator::holds(empty, 0));
  EXPECT_FALSE(SwallowLocator::holds(nullptr, 7));
}
