// Methods the rewrite inserts nothing into are written back as read, with
// only their limits grown: the class must leave the rewrite exactly as the
// visit of every method made it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"
#include "instrumentation/MethodInstrumentor.h"
#include "instrumentation/RozLiteClassRewriter.h"
#include "jvm/Callbacks.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

namespace {

// A feature visitor that inserts nothing: every method is visited, as
// before methods could pass without a visit, and leaves as without it.
class PassThrough : public Zor::AgentInstrumentations {
 public:
  int agentInstrumentations(const std::string&) override { return 0; }
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class&, int, const std::string&,
                                              RUD::Method&) override {
    return new RUD::CodeVisitor(next);
  }
};

// Counts the questions, and wraps each method's chain in a visitor that
// counts the instructions it forwards.
class CountingFeatures : public Zor::AgentInstrumentations {
 public:
  struct Counter : RUD::CodeVisitor {
    Counter(RUD::CodeVisitor& next, int& seen) : RUD::CodeVisitor(next), seen_(seen) {}
    void methodReturn(const RUD::Java::Type& type) override {
      ++seen_;
      RUD::CodeVisitor::methodReturn(type);
    }
    int& seen_;
  };
  int agentInstrumentations(const std::string&) override { return 0; }
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class&, int, const std::string&,
                                              RUD::Method&) override {
    ++asked;
    return new Counter(next, returns);
  }
  int asked = 0;
  int returns = 0;
};

// The agent's own callback: instrumentation bits, no feature visitors.
class NoVisitors : public Zor::AgentInstrumentations {
 public:
  int agentInstrumentations(const std::string&) override { return 0; }
};

// The class as the rewrite leaves it, empty when it failed.
std::string rewrite(const std::vector<unsigned char>& original, bool userClass, bool throwable) {
  jint length = 0;
  unsigned char* data = nullptr;
  Zor::ClassBytes bytes(nullptr, static_cast<int>(original.size()), original.data(), &length, &data);
  const Zor::ClassRewriter::Request request{
      &Zor::Class::invalid, userClass, throwable, false, false, false, -1};
  if (!RozLiteClassRewriter::instance().instrumentClass(bytes, *Zor::VM::Instance::inst()->config(), request,
                                                        "sample"))
    return std::string();
  return bytes.asString();
}

// The JDK 17 image's classes, extracted once into the build's test cache;
// empty with the reason in `error` when that fails.
std::string jdk17Classes(std::string* error) {
  return ClassFiles::extractImage(OSTREL_JDK17_HOME,
                                  std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", error);
}

}  // namespace

TEST(PlainMethods, ClassesLeaveTheRewriteAsTheVisitOfEveryMethodWroteThem) {
  std::string error;
  const std::string dir = jdk17Classes(&error);
  ASSERT_FALSE(dir.empty()) << error;
  std::vector<std::string> files = ClassFiles::listClassFiles(dir + "/java.base");
  ASSERT_GT(files.size(), 5000u);
  // A lookupswitch whose keys form a range leaves a visit as a tableswitch;
  // arguments named by local-variable tables; protected constructions;
  // wide instructions; the rest a sample of the whole module.
  const std::vector<std::string> named = {
      dir + "/java.base/java/lang/CharacterDataLatin1.class",
      dir + "/java.base/com/sun/crypto/provider/JceKeyStore$DeserializationChecker.class",
      dir + "/java.base/java/io/ObjectInputStream$BlockDataInputStream.class",
      dir + "/java.base/java/util/HashMap.class",
      dir + "/java.base/java/lang/Integer.class",
  };
#ifdef OSTREL_SANITIZED
  const size_t stride = 40;
#else
  const size_t stride = 5;
#endif
  std::vector<std::string> sample = named;
  for (size_t i = 0; i < files.size(); i += stride) sample.push_back(files[i]);
  PassThrough visitEveryMethod;
  NoVisitors agentCallback;
  int compared = 0;
  for (const std::string& file : sample) {
    std::vector<unsigned char> original;
    ASSERT_TRUE(ClassFiles::readFile(file, original)) << file;
    for (bool userClass : {false, true}) {
      Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(&visitEveryMethod);
      const std::string visited = rewrite(original, userClass, false);
      Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(&agentCallback);
      const std::string written = rewrite(original, userClass, false);
      Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(nullptr);
      ASSERT_EQ(written, visited) << file << (userClass ? " as a user class" : "");
      ASSERT_EQ(rewrite(original, userClass, false), visited) << file << " with no callback";
      if (!visited.empty()) ++compared;
    }
    // A throwable's constructors are always visited (their stamps), its
    // other methods may pass.
    Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(&visitEveryMethod);
    const std::string visited = rewrite(original, false, true);
    Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(nullptr);
    ASSERT_EQ(rewrite(original, false, true), visited) << file << " as a throwable";
  }
  EXPECT_GT(compared, static_cast<int>(sample.size()));
}

TEST(PlainMethods, OnlyMethodsThatGainNothingPassWithoutAVisit) {
  std::string error;
  const std::string dir = jdk17Classes(&error);
  ASSERT_FALSE(dir.empty()) << error;
  struct Row {
    const char* className;
    const char* method;
    const char* descriptor;
    bool passes;
  };
  // Read from the JDK's own classes: what each method holds is stable
  // across builds of one release.
  const Row rows[] = {
      {"java/lang/Integer", "intValue", "()I", true},                     // a field read
      {"java/lang/Integer", "toString", "(II)Ljava/lang/String;", true},  // calls, locals
      {"java/util/Objects", "requireNonNull", "(Ljava/lang/Object;)Ljava/lang/Object;", false},  // new NPE
      {"java/util/ArrayList", "rangeCheckForAdd", "(I)V", false},                                // throws
      {"java/lang/CharacterDataLatin1", "getNumericValue", "(I)I", false},                       // a switch
      {"java/util/HashMap", "resize", "()[Ljava/util/HashMap$Node;", true},  // loops, arrays
  };
  for (const Row& row : rows) {
    std::vector<unsigned char> original;
    ASSERT_TRUE(ClassFiles::readFile(dir + "/java.base/" + row.className + ".class", original))
        << row.className;
    RUD::Class model;
    const std::vector<unsigned char>& bytes = original;
    RUD::ClassBytesStream in(bytes.data(), bytes.size());
    in >> model;
    ASSERT_FALSE(in.error) << row.className;
    bool found = false;
    for (unsigned i = 0; i < model.methods.size(); ++i) {
      RUD::Method& method = model.methods[i];
      if (method.name != row.method || method.descriptor != row.descriptor) continue;
      found = true;
      RUD::Code& code = method.code.innerCast();
      EXPECT_EQ(MethodInstrumentor::insertsNothing(method, code, model.pool), row.passes)
          << row.className << "." << row.method << row.descriptor;
    }
    EXPECT_TRUE(found) << row.className << "." << row.method << row.descriptor;
  }
}

// Read from the Code attribute's bytes or from the parsed code, a method
// gets the same answer, and the bytes' reading parses nothing.
TEST(PlainMethods, TheUnparsedCodeGetsTheParsedCodesAnswer) {
  std::string error;
  const std::string dir = jdk17Classes(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::vector<std::string> files = ClassFiles::listClassFiles(dir + "/java.base");
  ASSERT_GT(files.size(), 5000u);
#ifdef OSTREL_SANITIZED
  const size_t stride = 40;
#else
  const size_t stride = 4;
#endif
  // The JDK's classes carry no local-variable tables; these test classes
  // are compiled with them.
  std::vector<std::string> sample = ClassFiles::listClassFiles(OSTREL_BLITU_CLASSES);
  ASSERT_FALSE(sample.empty());
  for (size_t f = 0; f < files.size(); f += stride) sample.push_back(files[f]);
  int passing = 0;
  int visited = 0;
  for (const std::string& file : sample) {
    std::vector<unsigned char> original;
    ASSERT_TRUE(ClassFiles::readFile(file, original)) << file;
    RUD::Class unparsed;
    RUD::Class parsed;
    const std::vector<unsigned char>& bytes = original;  // read, not adopted
    for (RUD::Class* model : {&unparsed, &parsed}) {
      RUD::ClassBytesStream in(bytes.data(), bytes.size());
      in >> *model;
      ASSERT_FALSE(in.error) << file;
    }
    for (unsigned i = 0; i < unparsed.methods.size(); ++i) {
      RUD::Method& raw = unparsed.methods[i];
      if (!raw.code.hasData()) continue;
      RUD::Method& method = parsed.methods[i];
      const bool expected = MethodInstrumentor::insertsNothing(method, method.code.innerCast(), parsed.pool);
      EXPECT_EQ(MethodInstrumentor::insertsNothingUnparsed(raw, unparsed.pool), expected)
          << file << " " << raw.name << raw.descriptor;
      EXPECT_FALSE(raw.code.isLoaded()) << file << " " << raw.name << raw.descriptor;
      ++(expected ? passing : visited);
    }
    // A parsed code is never judged from the bytes it was read from.
    for (unsigned i = 0; i < parsed.methods.size(); ++i) {
      if (parsed.methods[i].code.isLoaded())
        EXPECT_FALSE(MethodInstrumentor::insertsNothingUnparsed(parsed.methods[i], parsed.pool)) << file;
    }
  }
  EXPECT_GT(passing, 100);
  EXPECT_GT(visited, 100);
}

// A feature factory may do more than make a visitor: it is asked once per
// method, and the visitor it gives sees the method's code whether or not
// the method would have passed without a visit.
TEST(PlainMethods, FeatureVisitorsAreAskedOnceAndSeeTheCode) {
  std::string error;
  const std::string dir = jdk17Classes(&error);
  ASSERT_FALSE(dir.empty()) << error;
  std::vector<unsigned char> original;
  ASSERT_TRUE(ClassFiles::readFile(dir + "/java.base/java/lang/Integer.class", original));
  int withCode = 0;
  int plain = 0;
  {
    RUD::Class model;
    const std::vector<unsigned char>& bytes = original;  // read, not adopted
    RUD::ClassBytesStream in(bytes.data(), bytes.size());
    in >> model;
    ASSERT_FALSE(in.error);
    for (unsigned i = 0; i < model.methods.size(); ++i) {
      RUD::Method& method = model.methods[i];
      if (!method.code.hasData()) continue;
      ++withCode;
      if (MethodInstrumentor::insertsNothing(method, method.code.innerCast(), model.pool)) ++plain;
    }
  }
  ASSERT_GT(plain, 10);
  CountingFeatures features;
  Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(&features);
  const std::string written = rewrite(original, false, false);
  Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(nullptr);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(features.asked, withCode);
  // Every method of Integer with code returns at least once.
  EXPECT_GE(features.returns, withCode);
}
