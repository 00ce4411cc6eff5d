// The bytecode walks over methods a JVM holds: the code and constant pool
// the JVM hands out walk as the class file they came from, for the fixture
// as compiled and as rewritten by the capture engine's chain, and the
// finally segments come from the JVM's own exception tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "BlituChainSupport.h"
#include "BlituTestSupport.h"
#include "JvmTest.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/support/JdkClasses.h"
#include "config/AgentConfigParams.h"
#include "config/AgentSettings.h"
#include "core/AgentApp.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/FinallySegmenter.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/blitu/BLITUInstructionCounter.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "instrumentation/blitu/MemoryMethodPrinter.h"
#include "instrumentation/blitu/MethodInsnFixer.h"
#include "instrumentation/blitu/SwallowLocator.h"
#include "jvm/Class.h"
#include "jvm/Context.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/VMInstance.h"

namespace {

using blitu_test::Bytes;
using blitu_test::ParsedClass;

// Defines the class in a loader of its own, so that several builds of one
// class can be loaded side by side.
jclass defineInNewLoader(const std::string& name, const Bytes& bytes) {
  JNIEnv* jni = jvmtest::env();
  jclass urlLoader = jni->FindClass("java/net/URLClassLoader");
  jclass url = jni->FindClass("java/net/URL");
  jmethodID init = jni->GetMethodID(urlLoader, "<init>", "([Ljava/net/URL;)V");
  jobjectArray none = jni->NewObjectArray(0, url, nullptr);
  jobject loader = jni->NewObject(urlLoader, init, none);
  jclass cls = jni->DefineClass(name.c_str(), loader, reinterpret_cast<const jbyte*>(bytes.data()),
                                static_cast<jsize>(bytes.size()));
  // The JVM lists a class's methods once it is prepared: asking for a
  // method links (and verifies) it.
  if (cls != nullptr) jni->GetStaticMethodID(cls, "<clinit>", "()V");
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  return cls;
}

std::string listingOf(const std::function<void(MemoryMethodPrinter&)>& print) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  MemoryMethodPrinter printer(out);
  print(printer);
  std::fclose(out);
  std::string listing(text, size);
  std::free(text);
  return listing;
}

class BlituLive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Zor::Method::initialize()) << "method metadata offsets"; }
};

}  // namespace

TEST_F(BlituLive, LoadedMethodsWalkAsTheirClassFiles) {
  Bytes original;
  ASSERT_TRUE(
      ClassFiles::readFile(std::string(OSTREL_BLITU_CLASSES) + "/ostrel/blitu/Shapes.class", original));
  // Rewritten as a class outside the filter: no frames, so the walk over the
  // loaded code needs the JVM's pool alone to drop the inserted calls.
  blitu_test::prepareChainRewrites(false);
  blitu_test::ChainRewrite rewritten = blitu_test::rewriteWithChain(original, false);
  ASSERT_TRUE(rewritten.ok);
  ParsedClass before(original);
  ParsedClass after(rewritten.bytes);
  ASSERT_TRUE(before.ok() && after.ok());

  Zor::Context ctx(jvmtest::env());
  jclass ref = defineInNewLoader("ostrel/blitu/Shapes", rewritten.bytes);
  ASSERT_NE(ref, nullptr);
  Zor::Class cls(&ctx, ref, true);
  int methods = 0;
  int checked = 0;
  for (Zor::Method& m : cls.methods()) {
    ASSERT_NE(m.name(), nullptr);
    const Code* oldCode = before.code(m.name(), m.desc());
    const Code* newCode = after.code(m.name(), m.desc());
    if (oldCode == nullptr || newCode == nullptr) continue;
    SCOPED_TRACE(std::string(m.name()) + m.desc());
    ++methods;
    BLITUMethodCode live;
    ASSERT_TRUE(BLITUMethodCode::read(m, live));
    EXPECT_FALSE(live.validFrame);
    ASSERT_EQ(live.length, static_cast<long long>(newCode->code.size()));
    // The listing of the loaded code names the same constants as the class
    // file's: the JVM's pool keeps the class file's indexes.
    EXPECT_EQ(listingOf([&](MemoryMethodPrinter& p) { p.printMethodBytecode(m); }),
              listingOf([&](MemoryMethodPrinter& p) { p.printMethodBytecode(after.view(newCode, false)); }));
    // Every own instruction's position in the loaded code converts to its
    // index in the original class file.
    std::vector<long> ownOffsets;
    {
      struct Offsets : BLITUInstructionHandler {
        explicit Offsets(const unsigned char* b) : base(b) {}
        bool processInstruction(unsigned char, const unsigned char* at, unsigned short) override {
          list.push_back(at - base);
          return true;
        }
        void skipInstructionInRetrospect(unsigned n) override { list.resize(list.size() - n); }
        const unsigned char* base;
        std::vector<long> list;
      } offsets(live.code);
      MethodInsnFixer filter(m, &offsets);
      ASSERT_GE(filter.analyze(), 0);
      ownOffsets = offsets.list;
    }
    MethodInsnFixer wholeOriginal(before.view(oldCode, false), 0xFFFF);
    ASSERT_EQ(static_cast<int>(ownOffsets.size()), wholeOriginal.analyze());
    for (size_t k = 0; k < ownOffsets.size(); ++k) {
      BLITUInstructionCounter counter(-1, ownOffsets[k]);
      ASSERT_TRUE(BLITUInstructionWalker::walk(&counter, m, BLITUInstructionWalker::SKIP_NONE, false));
      EXPECT_EQ(MethodInsnFixer(m, counter.getInstructionIndex()).analyze(), static_cast<int>(k));
      ++checked;
    }
  }
  EXPECT_GE(methods, 10);
  EXPECT_GT(checked, 200);
}

TEST_F(BlituLive, FinallySegmentsComeFromTheJvmsExceptionTables) {
  Bytes original;
  ASSERT_TRUE(
      ClassFiles::readFile(std::string(OSTREL_BLITU_CLASSES) + "/ostrel/blitu/Shapes.class", original));
  ParsedClass pc(original);
  Zor::Context ctx(jvmtest::env());
  jclass ref = defineInNewLoader("ostrel/blitu/Shapes", original);
  ASSERT_NE(ref, nullptr);
  Zor::Class cls(&ctx, ref, true);
  ASSERT_STREQ(cls.sourceFileName(), "Shapes.java");
  int withSegments = 0;
  for (Zor::Method& m : cls.methods()) {
    const Code* code = pc.code(m.name(), m.desc());
    if (code == nullptr) continue;
    SCOPED_TRACE(std::string(m.name()) + m.desc());
    std::vector<FinallySegmenter::Handler> handlers;
    for (const ExceptionTable& e : code->exceptionTable) handlers.push_back({e.handlerPc, e.catchType});
    std::vector<unsigned short> expected;
    // The capture engine's setting is not declared in this process: offset mode.
    ASSERT_TRUE(FinallySegmenter::segmentsFromTable(pc.view(code, false), handlers, false, expected));
    std::vector<unsigned short> got;
    const bool made = FinallySegmenter::createSegments(m, got);
    if (code->exceptionTable.empty()) {
      EXPECT_FALSE(made) << "no table";
      continue;
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(got, expected);
    withSegments += expected[0] > 0 ? 1 : 0;
  }
  EXPECT_GE(withSegments, 3);

  // The same class under another source-file name, and a class without one.
  std::unique_ptr<RUD::Class> groovy = readClass(original);
  groovy->sourceFile = std::string("Shapes.groovy");
  struct Case {
    const char* what;
    std::string name;
    Bytes bytes;
    const char* method;
    const char* descriptor;
  };
  const Case cases[] = {
      {"groovy source", "ostrel/blitu/Shapes", writeClass(*groovy), "withFinally",
       "(Ljava/lang/String;)Ljava/lang/String;"},
      {"no source", "test/NoSource",
       visitor_test::buildClass(
           52, "test/NoSource", "java/lang/Object",
           {{"m", "()V", RUD::MethodModifiers::Public | RUD::MethodModifiers::Static, 1, 0,
             [](RUD::CodeVisitor& w, RUD::Code&) { w.methodReturn(RUD::Java::Void::TYPE); }}}),
       "m", "()V"},
  };
  for (const Case& c : cases) {
    jclass other = defineInNewLoader(c.name, c.bytes);
    ASSERT_NE(other, nullptr) << c.what;
    Zor::Class otherCls(&ctx, other, true);
    Zor::Method method(otherCls, c.method, c.descriptor, true);
    ASSERT_NE(method, Zor::Null) << c.what;
    std::vector<unsigned short> out;
    EXPECT_FALSE(FinallySegmenter::createSegments(method, out)) << c.what;
  }
}

TEST_F(BlituLive, SwallowLocationsComeFromTheJvmsTablesAndAnswerPerFrame) {
  Bytes original;
  ASSERT_TRUE(
      ClassFiles::readFile(std::string(OSTREL_BLITU_CLASSES) + "/ostrel/blitu/Swallows.class", original));
  ParsedClass pc(original);
  Zor::Context ctx(jvmtest::env());
  // Local-variable tables need the tools' capabilities; frames need the
  // method caches on method storage.
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_TRUE(vm->enableTools());
  ASSERT_TRUE(vm->enableAdvancedDebugging());
  ASSERT_TRUE(vm->initialize(&ctx));
  ClassCache::initialize(nullptr);
  MethodCache::initialize();
  jclass ref = defineInNewLoader("ostrel/blitu/Swallows", original);
  ASSERT_NE(ref, nullptr);
  Zor::Class cls(&ctx, ref, true);
  ASSERT_STREQ(cls.sourceFileName(), "Swallows.java");
  int withLocations = 0;
  for (Zor::Method& m : cls.methods()) {
    const Code* code = pc.code(m.name(), m.desc());
    if (code == nullptr) continue;
    SCOPED_TRACE(std::string(m.name()) + m.desc());
    std::vector<FinallySegmenter::Handler> handlers;
    for (const ExceptionTable& e : code->exceptionTable) handlers.push_back({e.handlerPc, e.catchType});
    std::vector<SwallowLocator::LocalRange> locals;
    for (const auto& a : code->attributes) {
      if (a == nullptr || pc.text(a->nameIndex) != ClassConstants::LOCAL_VAR_TABLE) continue;
      for (const LocalVariable& lv : static_cast<const LocalVariableTable&>(*a).localVariables)
        locals.push_back({lv.startPc, lv.startPc + lv.length, lv.index});
    }
    std::vector<unsigned short> expected;
    ASSERT_TRUE(SwallowLocator::locationsFromTable(pc.view(code, false), handlers, &locals, 0, expected));
    std::vector<unsigned short> got;
    const bool made = SwallowLocator::createLocations(m, got);
    if (code->exceptionTable.empty()) {
      EXPECT_FALSE(made) << "no table";
      continue;
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(got, expected);
    withLocations += expected[0] > 0 ? 1 : 0;
  }
  EXPECT_EQ(withLocations, 3) << "ignored, mixed and multi";

  // Kotlin sources are scanned too; Groovy sources and classes without
  // local-variable tables are not.
  std::unique_ptr<RUD::Class> kotlin = readClass(original);
  kotlin->sourceFile = std::string("Swallows.kt");
  std::unique_ptr<RUD::Class> groovy = readClass(original);
  groovy->sourceFile = std::string("Swallows.groovy");
  Bytes noLocals;
  ASSERT_TRUE(ClassFiles::readFile(
      std::string(OSTREL_BLITU_NOLOCALS_CLASSES) + "/ostrel/blitu/Swallows.class", noLocals));
  struct Case {
    const char* what;
    Bytes bytes;
    bool made;
  };
  const Case cases[] = {{"kotlin source", writeClass(*kotlin), true},
                        {"groovy source", writeClass(*groovy), false},
                        {"no local-variable table", noLocals, false}};
  for (const Case& c : cases) {
    jclass other = defineInNewLoader("ostrel/blitu/Swallows", c.bytes);
    ASSERT_NE(other, nullptr) << c.what;
    Zor::Class otherCls(&ctx, other, true);
    Zor::Method method(otherCls, "ignored", "(Ljava/lang/String;)I", true);
    ASSERT_NE(method, Zor::Null) << c.what;
    std::vector<unsigned short> out;
    EXPECT_EQ(SwallowLocator::createLocations(method, out), c.made) << c.what;
    if (c.made) EXPECT_EQ(out[0], 1) << c.what;
  }

  // Per frame, through the method's cache: a frame at the handler of
  // ignored is a swallow, one at the handler of looked or at another
  // position is not, and nothing is while swallow handling is off.
  AgentSettings defaults{nullptr, 0};
  AgentSettings local{&defaults, 1};
  std::unique_ptr<AgentApp> app(new AgentApp());
  app->setSettingsForTests(&local);
  AgentApp::app.store(app.get());
  auto frameAt = [&](const char* name, long long location) {
    Zor::Method method(cls, name, "(Ljava/lang/String;)I", true);
    return std::unique_ptr<Zor::StackFrame>(
        new Zor::StackFrame(&ctx, nullptr, 0, Zor::ExFrameInfo(method.id(), location)));
  };
  auto handlerOf = [&](const char* name) { return pc.code(name)->exceptionTable.at(0).handlerPc; };
  ASSERT_TRUE(local.keepHandlingSwallowEnabled()) << "on by default";
  EXPECT_TRUE(SwallowLocator::isSwallow(*frameAt("ignored", handlerOf("ignored"))));
  EXPECT_FALSE(SwallowLocator::isSwallow(*frameAt("looked", handlerOf("looked"))));
  EXPECT_FALSE(SwallowLocator::isSwallow(*frameAt("ignored", 0)));
  local.parseArgument(AgentConfigParams::MAA_KILL_SWALLOW_HANDLING_PC, "");
  ASSERT_FALSE(local.keepHandlingSwallowEnabled());
  EXPECT_FALSE(SwallowLocator::isSwallow(*frameAt("ignored", handlerOf("ignored"))));
  AgentApp::app.store(nullptr);
}
