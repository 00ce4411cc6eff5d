// Methods the rewrite inserts nothing into are written back as read, with
// only their limits grown: the class must leave the rewrite exactly as the
// visit of every method made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"
#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodInstrumentor.h"
#include "instrumentation/RozLiteClassRewriter.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/InsertedLimits.h"
#include "jvm/Callbacks.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

namespace {

// A feature visitor that inserts nothing, and says so: every method is
// visited, as before methods could pass without a visit, and leaves as
// without it.
class PassThrough : public Zor::AgentInstrumentations {
 public:
  int agentInstrumentations(const std::string&) override { return 0; }
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class&, int, const std::string&,
                                              RUD::Method&) override {
    return new InsertingVisitor(next);
  }
};

// Counts the questions and keeps the class names they gave, and wraps each
// method's chain in a visitor that counts the instructions it forwards.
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
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class&, int,
                                              const std::string& className, RUD::Method&) override {
    ++asked;
    classNames.insert(className);
    return new Counter(next, returns);
  }
  bool mayVisitClass(const std::string& className) override {
    ++classesAsked;
    return refused.count(className) == 0;
  }
  int asked = 0;
  int returns = 0;
  int classesAsked = 0;
  std::set<std::string> classNames;
  std::set<std::string> refused;  // classes none of whose methods get a visitor
};

// The agent's own callback: instrumentation bits, no feature visitors.
class NoVisitors : public Zor::AgentInstrumentations {
 public:
  int agentInstrumentations(const std::string&) override { return 0; }
};

// The class as the rewrite leaves it, empty when it failed. A class that
// gained nothing gets no replacement: the loaded bytes go on.
std::string rewrite(const std::vector<unsigned char>& original, bool userClass, bool throwable) {
  jint length = 0;
  unsigned char* data = nullptr;
  Zor::ClassBytes bytes(nullptr, static_cast<int>(original.size()), original.data(), &length, &data);
  const Zor::ClassRewriter::Request request{
      &Zor::Class::invalid, userClass, throwable, false, false, false, -1};
  if (!RozLiteClassRewriter::instance().instrumentClass(bytes, *Zor::VM::Instance::inst()->config(), request,
                                                        "sample"))
    return std::string();
  const std::string& replacement = bytes.asString();
  return replacement.empty() ? std::string(original.begin(), original.end()) : replacement;
}

// The JDK 17 image's classes, extracted once into the build's test cache;
// empty with the reason in `error` when that fails.
std::string jdk17Classes(std::string* error) {
  return ClassFiles::extractImage(OSTREL_JDK17_HOME,
                                  std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", error);
}

// One entry of a local-variable table as a Code attribute's data holds it.
struct TableEntry {
  size_t at;  // where the entry lies in the attribute's data
  unsigned start;
  unsigned length;
  unsigned slot;
};

unsigned u2At(const unsigned char* p) {
  return static_cast<unsigned>(p[0] << 8 | p[1]);
}

unsigned u4At(const unsigned char* p) {
  return u2At(p) << 16 | u2At(p + 2);
}

// The entries of the `table` attributes in a Code attribute's data.
std::vector<TableEntry> tableEntries(const RUD::Buffer& code, const RUD::ConstPool& pool,
                                     std::string_view table) {
  std::vector<TableEntry> entries;
  const unsigned char* data = code.data;
  size_t at = 8 + u4At(data + 4);
  at += 2 + 8 * static_cast<size_t>(u2At(data + at));
  const unsigned count = u2At(data + at);
  at += 2;
  for (unsigned i = 0; i < count && at + 6 <= code.length; ++i) {
    const size_t length = u4At(data + at + 2);
    if (pool.utf8View(static_cast<int>(u2At(data + at))) == table && at + 8 <= code.length) {
      const unsigned n = u2At(data + at + 6);
      for (unsigned e = 0; e < n && at + 18 + 10 * e <= code.length; ++e) {
        const size_t entry = at + 8 + 10 * e;
        entries.push_back({entry, u2At(data + entry), u2At(data + entry + 2), u2At(data + entry + 8)});
      }
    }
    at += 6 + length;
  }
  return entries;
}

// The method of that name, read from the bytes; its code is not parsed.
RUD::Method* methodNamed(RUD::Class& model, const std::vector<unsigned char>& bytes, std::string_view name) {
  RUD::ClassBytesStream in(bytes);
  in >> model;
  if (in.error) return nullptr;
  for (unsigned i = 0; i < model.methods.size(); ++i) {
    if (model.methods[i].name == name) return &model.methods[i];
  }
  return nullptr;
}

// A method's one Code attribute as read.
const RUD::Buffer& codeBytes(RUD::Method& method) {
  return method.attributes.rawList[static_cast<unsigned>(method.code.getIndices().front())].info;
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
      // Switches written back as they lie, besides throws and handlers.
      dir + "/java.base/sun/invoke/util/Wrapper.class",
      dir + "/java.base/java/util/regex/Pattern.class",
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
      // A lookupswitch of sparse keys and a tableswitch are written back as
      // they lie; a lookupswitch of one key would come out a tableswitch.
      {"java/lang/CharacterDataLatin1", "getNumericValue", "(I)I", true},
      {"sun/invoke/util/Wrapper", "zero", "()Ljava/lang/Object;", true},
      {"java/lang/CharacterDataLatin1", "toUpperCaseEx", "(I)I", false},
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
      if (parsed.methods[i].code.isLoaded()) {
        EXPECT_FALSE(MethodInstrumentor::insertsNothingUnparsed(parsed.methods[i], parsed.pool)) << file;
      }
    }
  }
  EXPECT_GT(passing, 100);
  EXPECT_GT(visited, 100);
}

// Code bytes judged instruction by instruction: each opcode's length
// (wide's from the opcode it widens), operands cut short by the code's
// end, throws, switches and reserved bytes, and the method references of
// calls, checked alone and through a class's record of checked calls
// (filled by the first pass, read by the second).
TEST(PlainMethods, EachInstructionOfAnUnparsedCodeIsJudged) {
  std::string error;
  const std::string dir = jdk17Classes(&error);
  ASSERT_FALSE(dir.empty()) << error;
  RozLiteClassRewriter::instance();  // registers the protected exceptions
  std::vector<unsigned char> original;
  ASSERT_TRUE(ClassFiles::readFile(dir + "/java.base/java/util/Objects.class", original));
  RUD::Class model;
  RUD::Method* method = methodNamed(model, original, "hashCode");
  ASSERT_NE(method, nullptr);
  // Slots of each kind of reference the rows call.
  unsigned plainCall = 0, objectInit = 0, protectedInit = 0, interfaceCall = 0, noMethod = 0;
  for (unsigned i = 1; i < model.pool.slotCount(); ++i) {
    std::string_view owner, name, descriptor;
    const unsigned short slot = static_cast<unsigned short>(i);
    if (model.pool.memberRefOf(slot, RUD::ConstantMethodRef::TAG, owner, name, descriptor)) {
      unsigned& kind = name != "<init>"                    ? plainCall
                       : owner == "java/lang/Object"       ? objectInit
                       : AthrowVisitor::isProtected(owner) ? protectedInit
                                                           : noMethod;
      if (kind == 0 && &kind != &noMethod) kind = i;
    } else if (model.pool.memberRefOf(slot, RUD::ConstantInterfaceMethodRef::TAG, owner, name, descriptor)) {
      if (interfaceCall == 0) interfaceCall = i;
    } else if (noMethod == 0) {
      noMethod = i;
    }
  }
  for (unsigned slot : {plainCall, objectInit, protectedInit, interfaceCall, noMethod}) ASSERT_NE(slot, 0u);
  auto hi = [](unsigned slot) { return static_cast<unsigned char>(slot >> 8); };
  auto lo = [](unsigned slot) { return static_cast<unsigned char>(slot); };
  // `before`, then the switch `op` padded with `pad` and its four-byte
  // fields (default, then low and high or the count, then the rest), then
  // a return.
  auto withSwitch = [](std::vector<unsigned char> before, unsigned char op, unsigned char pad,
                       std::vector<int32_t> fields) {
    before.push_back(op);
    while (before.size() % 4 != 0) before.push_back(pad);
    for (int32_t field : fields) {
      const auto v = static_cast<uint32_t>(field);
      before.insert(before.end(), {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                   static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
    }
    before.push_back(0xb1);
    return before;
  };
  // The return replaced by a throw of null.
  auto throwing = [](std::vector<unsigned char> code) {
    code.back() = 0x01;
    code.push_back(0xbf);
    return code;
  };
  constexpr unsigned char table = 0xaa;
  constexpr unsigned char lookup = 0xab;
  constexpr int32_t kMin = INT32_MIN;
  constexpr int32_t kMax = INT32_MAX;
  struct Row {
    const char* what;
    std::vector<unsigned char> code;
    bool passes;
  };
  const Row rows[] = {
      {"a load and a return", {0x2a, 0xac}, true},
      {"no instruction", {}, false},
      {"a throw", {0x2a, 0xbf}, false},
      {"a tableswitch cut short", {0x03, 0xaa, 0, 0, 0}, false},
      {"a lookupswitch cut short", {0x03, 0xab, 0, 0, 0}, false},
      {"a tableswitch", withSwitch({0x03}, table, 0, {0, 0, 1, 0, 0}), true},
      {"a tableswitch needing no padding", withSwitch({0x03, 0x03, 0x57}, table, 0, {0, 4, 4, 0}), true},
      {"a tableswitch of the highest keys", withSwitch({0x03}, table, 0, {0, kMax - 1, kMax, 0, 0}), true},
      {"a tableswitch whose low is above its high", withSwitch({0x03}, table, 0, {0, 2, 1}), false},
      {"a tableswitch padded with a non-zero byte", withSwitch({0x03}, table, 1, {0, 0, 1, 0, 0}), false},
      {"a tableswitch whose entries run past the code", withSwitch({0x03}, table, 0, {0, 0, 9, 0}), false},
      {"a tableswitch of every key", withSwitch({0x03}, table, 0, {0, kMin, kMax, 0}), false},
      {"a lookupswitch of sparse keys", withSwitch({0x03}, lookup, 0, {0, 2, 1, 0, 5, 0}), true},
      {"a lookupswitch needing no padding", withSwitch({0x03, 0x03, 0x57}, lookup, 0, {0, 2, 1, 0, 3, 0}),
       true},
      {"a lookupswitch of no pairs", withSwitch({0x03}, lookup, 0, {0, 0}), true},
      {"a lookupswitch of the extreme keys", withSwitch({0x03}, lookup, 0, {0, 2, kMin, 0, kMax, 0}), true},
      {"a lookupswitch whose keys form a range", withSwitch({0x03}, lookup, 0, {0, 2, 1, 0, 2, 0}), false},
      {"a lookupswitch of one key", withSwitch({0x03}, lookup, 0, {0, 1, 7, 0}), false},
      {"a lookupswitch padded with a non-zero byte", withSwitch({0x03}, lookup, 2, {0, 2, 1, 0, 5, 0}),
       false},
      {"a lookupswitch of a negative count", withSwitch({0x03}, lookup, 0, {0, -1}), false},
      {"a lookupswitch whose pairs run past the code", withSwitch({0x03}, lookup, 0, {0, 3, 1, 0}), false},
      {"a throw after a switch", throwing(withSwitch({0x03}, table, 0, {0, 0, 0, 0})), false},
      {"a throw after a lookupswitch", throwing(withSwitch({0x03}, lookup, 0, {0, 2, 1, 0, 5, 0})), false},
      {"a branch", {0x03, 0x99, 0x00, 0x03, 0xb1}, true},
      {"a wide branch", {0xc8, 0, 0, 0, 5, 0xb1}, true},
      {"sipush", {0x11, 0x00, 0x01, 0xac}, true},
      {"sipush cut short", {0x11, 0x00}, false},
      {"a wide load", {0xc4, 0x15, 0x00, 0x01, 0xac}, true},
      {"a wide iinc", {0xc4, 0x84, 0x00, 0x01, 0x00, 0x01, 0xb1}, true},
      {"a wide iinc cut short", {0xc4, 0x84, 0x00, 0x01, 0x00}, false},
      {"a wide load cut short", {0xc4, 0x15, 0x00}, false},
      {"wide alone", {0xc4}, false},
      {"breakpoint", {0xca, 0xb1}, false},
      {"a reserved byte", {0xcb, 0xb1}, false},
      {"impdep2", {0xff}, false},
      {"invokedynamic, not judged by its slot", {0xba, hi(noMethod), lo(noMethod), 0, 0, 0xb1}, true},
      {"invokevirtual", {0x2a, 0xb6, hi(plainCall), lo(plainCall), 0xac}, true},
      {"invokevirtual cut short", {0x2a, 0xb6, hi(plainCall)}, false},
      {"invokespecial of Object's constructor", {0x2a, 0xb7, hi(objectInit), lo(objectInit), 0xb1}, true},
      {"invokespecial of a protected exception's constructor",
       {0x2a, 0xb7, hi(protectedInit), lo(protectedInit), 0xb1},
       false},
      {"invokestatic of no method", {0xb8, hi(noMethod), lo(noMethod), 0xb1}, false},
      {"invokestatic past the pool", {0xb8, 0xff, 0xff, 0xb1}, false},
      {"invokeinterface", {0x2a, 0xb9, hi(interfaceCall), lo(interfaceCall), 1, 0, 0xb1}, true},
      {"invokeinterface of no method", {0x2a, 0xb9, hi(noMethod), lo(noMethod), 1, 0, 0xb1}, false},
      {"invokeinterface cut short", {0x2a, 0xb9, hi(interfaceCall), lo(interfaceCall), 1}, false},
  };
  RUD::Attribute& raw = method->attributes.rawList[static_cast<unsigned>(method->code.getIndices().front())];
  CheckedCalls calls;
  std::vector<std::vector<unsigned char>> attributes;  // alive while the method views them
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (pass == 0 ? ", first pass" : ", second pass"));
      const size_t length = row.code.size();
      // max_stack, max_locals, the code, no handlers, no attributes.
      std::vector<unsigned char>& attribute = attributes.emplace_back(
          std::vector<unsigned char>{0, 2, 0, 2, 0, 0, 0, static_cast<unsigned char>(length)});
      attribute.insert(attribute.end(), row.code.begin(), row.code.end());
      attribute.insert(attribute.end(), {0, 0, 0, 0});
      raw.info.view(attribute.data(), static_cast<unsigned>(attribute.size()));
      EXPECT_EQ(MethodInstrumentor::insertsNothingUnparsed(*method, model.pool), row.passes);
      EXPECT_EQ(MethodInstrumentor::insertsNothingUnparsed(*method, model.pool, &calls), row.passes);
    }
  }
  EXPECT_EQ(calls.count, model.pool.slotCount());
}

// A method that passes without a visit gets nothing inserted: its Code
// attribute stays a view of the bytes the class was read from, limits
// included, and nothing is copied for it.
TEST(PlainMethods, APassingMethodKeepsItsCodeAsReadLimitsIncluded) {
  std::string error;
  const std::string dir = jdk17Classes(&error);
  ASSERT_FALSE(dir.empty()) << error;
  std::vector<unsigned char> original;
  ASSERT_TRUE(ClassFiles::readFile(dir + "/java.base/java/lang/Integer.class", original));
  RUD::Class model;
  const std::vector<unsigned char>& bytes = original;  // read, not adopted
  RUD::ClassBytesStream in(bytes.data(), bytes.size());
  in >> model;
  ASSERT_FALSE(in.error);
  InstrumentationProfile profile(model, nullptr, false, false, false, false, -1);
  int kept = 0;
  for (unsigned i = 0; i < model.methods.size(); ++i) {
    RUD::Method& method = model.methods[i];
    if (!method.code.hasData() || !MethodInstrumentor::insertsNothingUnparsed(method, model.pool)) continue;
    SCOPED_TRACE(method.name + method.descriptor);
    const RUD::Buffer& code = codeBytes(method);
    const unsigned char* asRead = code.data;
    const std::vector<unsigned char> before(asRead, asRead + code.length);
    ASSERT_TRUE(profile.profile(method).apply());
    EXPECT_FALSE(method.code.isLoaded());
    const RUD::Buffer& after = codeBytes(method);
    EXPECT_EQ(after.data, asRead);
    EXPECT_EQ(std::vector<unsigned char>(after.data, after.data + after.length), before);
    ++kept;
  }
  EXPECT_GT(kept, 10);
}

// The visit lets an argument's local-variable entry start at the code's
// start. Compilers write them so; a bytecode tool may leave one starting
// later, in either table: such a method is visited, whether its code was
// parsed or is judged from its bytes, and its entry leaves starting at 0.
TEST(PlainMethods, AnArgumentEntryStartingLateInEitherTableGetsItsMethodVisited) {
  std::vector<unsigned char> compiled;
  ASSERT_TRUE(
      ClassFiles::readFile(std::string(OSTREL_BLITU_CLASSES) + "/ostrel/blitu/Typed.class", compiled));
  // Where countFrom's Code attribute lies in the class bytes, and its
  // first argument's entry (slot 0) in each table.
  size_t codeAt = 0;
  unsigned codeLength = 0;
  unsigned late = 0;
  const std::vector<std::string_view> tables = {"LocalVariableTable", "LocalVariableTypeTable"};
  std::vector<TableEntry> argument;
  {
    RUD::Class model;
    RUD::Method* method = methodNamed(model, compiled, "countFrom");
    ASSERT_NE(method, nullptr);
    const RUD::Buffer& code = codeBytes(*method);
    const auto found = std::search(compiled.begin(), compiled.end(), code.data, code.data + code.length);
    ASSERT_NE(found, compiled.end());
    codeAt = static_cast<size_t>(found - compiled.begin());
    codeLength = u4At(code.data + 4);
    for (std::string_view table : tables) {
      const std::vector<TableEntry> entries = tableEntries(code, model.pool, table);
      const auto first =
          std::find_if(entries.begin(), entries.end(), [](const TableEntry& e) { return e.slot == 0; });
      ASSERT_NE(first, entries.end()) << table;
      ASSERT_EQ(first->start, 0u) << table;
      argument.push_back(*first);
      // The late start: where the first local's scope begins.
      for (const TableEntry& e : entries) {
        if (e.slot >= 2 && (late == 0 || e.start < late)) late = e.start;
      }
    }
    ASSERT_GT(late, 0u);
  }
  struct Row {
    int lateIn;  // index in tables, -1: neither
    bool plain;
  };
  const Row rows[] = {{-1, true}, {0, false}, {1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lateIn < 0 ? std::string_view("no late entry")
                                : tables[static_cast<size_t>(row.lateIn)]);
    std::vector<unsigned char> bytes = compiled;
    if (row.lateIn >= 0) {
      const TableEntry& entry = argument[static_cast<size_t>(row.lateIn)];
      unsigned char* p = bytes.data() + codeAt + entry.at;
      const unsigned length = entry.length - late;  // the end stays
      p[0] = static_cast<unsigned char>(late >> 8);
      p[1] = static_cast<unsigned char>(late);
      p[2] = static_cast<unsigned char>(length >> 8);
      p[3] = static_cast<unsigned char>(length);
    }
    RUD::Class unparsed;
    RUD::Class parsed;
    RUD::Method* raw = methodNamed(unparsed, bytes, "countFrom");
    RUD::Method* method = methodNamed(parsed, bytes, "countFrom");
    ASSERT_TRUE(raw != nullptr && method != nullptr);
    EXPECT_EQ(MethodInstrumentor::insertsNothingUnparsed(*raw, unparsed.pool), row.plain);
    EXPECT_EQ(MethodInstrumentor::insertsNothing(*method, method->code.innerCast(), parsed.pool), row.plain);

    const std::string written = rewrite(bytes, false, false);
    ASSERT_FALSE(written.empty());
    RUD::Class out;
    const std::vector<unsigned char> outBytes(written.begin(), written.end());
    RUD::Method* rewritten = methodNamed(out, outBytes, "countFrom");
    ASSERT_NE(rewritten, nullptr);
    const RUD::Buffer& code = codeBytes(*rewritten);
    EXPECT_EQ(u4At(code.data + 4), codeLength);
    for (std::string_view table : tables) {
      int arguments = 0;
      for (const TableEntry& e : tableEntries(code, out.pool, table)) {
        if (e.slot >= 2) continue;
        ++arguments;
        EXPECT_EQ(e.start, 0u) << table << " slot " << e.slot;
        EXPECT_EQ(e.start + e.length, codeLength) << table << " slot " << e.slot;
      }
      EXPECT_EQ(arguments, table == tables[0] ? 2 : 1) << table;
    }
  }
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
  EXPECT_EQ(features.classesAsked, 1) << "the class question is asked once per class";
  // Asked about the methods that pass and those visited anyway alike.
  EXPECT_LT(plain, withCode);
  EXPECT_EQ(features.classNames, std::set<std::string>{"java/lang/Integer"});
  // Every method of Integer with code returns at least once.
  EXPECT_GE(features.returns, withCode);
}

// A class for which the features have no visitor at all is told by one
// question: none of its methods is asked about, and it is written as by an
// agent without feature visitors.
TEST(PlainMethods, AClassTheFeaturesLeaveOutIsAskedAboutOnce) {
  std::string error;
  const std::string dir = jdk17Classes(&error);
  ASSERT_FALSE(dir.empty()) << error;
  std::vector<unsigned char> original;
  ASSERT_TRUE(ClassFiles::readFile(dir + "/java.base/java/lang/Integer.class", original));
  NoVisitors none;
  Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(&none);
  const std::string withoutFeatures = rewrite(original, false, false);
  CountingFeatures features;
  features.refused.insert("java/lang/Integer");
  Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(&features);
  const std::string written = rewrite(original, false, false);
  Zor::VM::Instance::inst()->registerAgentInstrumentationsCallback(nullptr);
  ASSERT_FALSE(withoutFeatures.empty());
  EXPECT_EQ(features.classesAsked, 1);
  EXPECT_EQ(features.asked, 0);
  EXPECT_EQ(features.returns, 0);
  EXPECT_TRUE(written == withoutFeatures);
}
