// Rewritten classes must pass the JVM's own verifier: the verify agent
// inserts a call at every method entry and before every athrow of the
// fixture classes and of every JDK class loaded after start-up, and
// java -Xverify:all runs them. The program must print what it prints
// without the agent, and a method with jumps over 32 KiB and a tableswitch
// must still compute its known result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "classfile/Class.h"
#include "classfile/Opcodes.h"
#include "classfile/support/JdkClasses.h"
#include "integration/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const auto TIMEOUT = std::chrono::minutes(3);

std::string javaHome() {
  const char* home = std::getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

// The body of a generated loop method: a tableswitch and a throw, then
// `multiplies` statements of 9 bytes, `negations` of 3 and `additions` of 4,
// which set the length of the loop's jumps to the byte.
struct LoopShape {
  const char* name;
  int multiplies;
  int negations;
  int additions;
};

void writeLoopMethod(std::ostream& s, const LoopShape& m) {
  s << "  public static int " << m.name << "(int n) {\n"
    << "    int x = 0;\n"
       "    int i = 0;\n"
       "    while (true) {\n"
       "      if (i >= n) {\n"
       "        break;\n"
       "      }\n"
       "      switch (i & 7) {\n"
       "        case 0: x += 1; break;\n"
       "        case 1: x ^= 3; break;\n"
       "        case 2: x -= 5; break;\n"
       "        case 3: x += i; break;\n"
       "        case 4: x *= 3; break;\n"
       "        default: x += 7;\n"
       "      }\n"
       "      if (x == -2147471303) {\n"
       "        throw new IllegalStateException(\"unreachable \" + i);\n"
       "      }\n";
  for (int k = 0; k < m.multiplies; ++k) s << "      x = x * 31 + " << 1000 + k << ";\n";
  for (int k = 0; k < m.negations; ++k) s << "      x = -x;\n";
  for (int k = 0; k < m.additions; ++k) s << "      x = x + i;\n";
  s << "      i++;\n"
       "    }\n"
       "    return x;\n"
       "  }\n";
}

std::string bigSource(const std::vector<LoopShape>& methods) {
  std::ostringstream s;
  s << "package ostrel.verify;\npublic class Big {\n";
  for (const LoopShape& m : methods) writeLoopMethod(s, m);
  s << "}\n";
  return s.str();
}

// What a generated loop method answers, computed here with Java's int arithmetic.
int32_t loopExpected(const LoopShape& m, int n) {
  uint32_t x = 0;
  for (int i = 0; i < n; ++i) {
    switch (i & 7) {
      case 0:
        x += 1;
        break;
      case 1:
        x ^= 3;
        break;
      case 2:
        x -= 5;
        break;
      case 3:
        x += static_cast<uint32_t>(i);
        break;
      case 4:
        x *= 3;
        break;
      default:
        x += 7;
    }
    for (int k = 0; k < m.multiplies; ++k) x = x * 31 + static_cast<uint32_t>(1000 + k);
    for (int k = 0; k < m.negations; ++k) x = 0u - x;
    for (int k = 0; k < m.additions; ++k) x += static_cast<uint32_t>(i);
  }
  return static_cast<int32_t>(x);
}

// The opcodes of a method's code with their offsets.
std::vector<std::pair<size_t, unsigned>> instructions(const std::vector<unsigned char>& b) {
  std::vector<std::pair<size_t, unsigned>> out;
  auto s4 = [&](size_t o) {
    return static_cast<int32_t>(b[o] << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3]);
  };
  for (size_t pc = 0; pc < b.size();) {
    unsigned op = b[pc];
    size_t size = RUD::Opcodes::Sizes[op];
    if (op == RUD::Opcodes::tableswitch || op == RUD::Opcodes::lookupswitch) {
      size_t at = (pc + 4) & ~static_cast<size_t>(3);
      size = op == RUD::Opcodes::tableswitch
                 ? at + 12 + 4 * static_cast<size_t>(s4(at + 8) - s4(at + 4) + 1) - pc
                 : at + 8 + 8 * static_cast<size_t>(s4(at + 4)) - pc;
    } else if (op == RUD::Opcodes::wide) {
      size = b[pc + 1] == RUD::Opcodes::iinc ? 6 : 4;
    }
    if (size == 0) return {};
    out.emplace_back(pc, op);
    pc += size;
  }
  return out;
}

// The code bytes of the named method of a class file.
std::vector<unsigned char> methodCode(const std::string& classFile, const std::string& name) {
  std::vector<unsigned char> bytes;
  if (!ClassFiles::readFile(classFile, bytes)) return {};
  RUD::ClassBytesStream in(bytes);
  RUD::Class c;
  in >> c;
  for (unsigned i = 0; i < c.methods.size() && !in.error; ++i) {
    if (c.methods[i].name == name) {
      const RUD::ClassBytesStream& code = c.methods[i].code.innerCast().buffer.code;
      return std::vector<unsigned char>(code.data(), code.data() + code.size());
    }
  }
  return {};
}

// The longest backward jump of a plain goto (0 when there is none).
int longestBackwardGoto(const std::vector<unsigned char>& code) {
  int longest = 0;
  for (const auto& [pc, op] : instructions(code)) {
    if (op != RUD::Opcodes::goto_) continue;
    int offset = static_cast<int16_t>(code[pc + 1] << 8 | code[pc + 2]);
    longest = std::max(longest, -offset);
  }
  return longest;
}

// javac emits a plain goto up to 32767 bytes and goto_w beyond. `compute`
// jumps over more than 32 KiB as compiled; `nearLimit` is tuned to jump back
// exactly 32767 bytes, so that the 4 bytes inserted before its athrow force
// the writer to widen the jump itself.
LoopShape computeShape{"compute", 4000, 0, 0};
LoopShape nearLimitShape{"nearLimit", 3600, 0, 0};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The fixtures compiled once for the process, and the two runs; made by the
// first test that asks (the temporary folder is named after a running test).
class VerifierRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir) return;
    dir.reset(new ostrel_test::TempDir());
    const std::string root = dir->path();
    const std::string src = std::string(OSTREL_SOURCE_DIR) + "/tests/classfile/verify";
    fs::create_directories(root + "/src/ostrel/verify");
    const std::string bigJava = root + "/src/ostrel/verify/Big.java";
    probeDir = root + "/probe";
    classesDir = root + "/classes";
    dumpDir = root + "/dump";
    const std::string javac = std::string(OSTREL_JDK17_HOME) + "/bin/javac";
    ostrel_test::ChildResult p = ostrel_test::runChild(
        {javac, "--release", "8", "-Xlint:-options", "-d", probeDir, src + "/probe/ostrel/verify/Probe.java"},
        TIMEOUT);
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    auto compile = [&]() {
      std::ofstream(bigJava) << bigSource({computeShape, nearLimitShape});
      return ostrel_test::runChild(
          {javac, "--release", "8", "-Xlint:-options", "-nowarn", "-cp", probeDir, "-d", classesDir,
           src + "/java/ostrel/verify/Main.java", src + "/java/ostrel/verify/Far.java", bigJava},
          TIMEOUT);
    };
    // Measure the jump once, then add 3- and 4-byte statements up to 32767.
    ostrel_test::ChildResult c = compile();
    ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
    int missing =
        32767 - longestBackwardGoto(methodCode(classesDir + "/ostrel/verify/Big.class", "nearLimit"));
    ASSERT_GT(missing, 10);
    nearLimitShape.additions = missing % 3 == 0 ? 0 : missing % 3 == 1 ? 1 : 2;
    nearLimitShape.negations = (missing - 4 * nearLimitShape.additions) / 3;
    c = compile();
    ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
    plain = run({});
    rewritten =
        run({std::string("-agentpath:") + OSTREL_VERIFY_AGENT + "=ostrel/verify/,boot,dump=" + dumpDir});
  }

  static void TearDownTestSuite() { dir.reset(); }

  static ostrel_test::ChildResult run(const std::vector<std::string>& agent) {
    std::vector<std::string> argv = {javaHome() + "/bin/java", "-Xverify:all"};
    argv.insert(argv.end(), agent.begin(), agent.end());
    argv.insert(argv.end(), {"-Xbootclasspath/a:" + probeDir, "-cp", classesDir, "ostrel.verify.Main"});
    return ostrel_test::runChild(argv, TIMEOUT);
  }

  // The agent's summary counts by name ("classes", "boot", ...).
  static long count(const std::string& name) {
    for (const std::string& line : lines(rewritten.err)) {
      if (line.rfind("verify-agent: classes=", 0) != 0) continue;
      size_t at = line.find(" " + name + "=");
      if (at == std::string::npos) return -1;
      return std::atol(line.c_str() + at + name.size() + 2);
    }
    return -1;
  }

  static std::unique_ptr<ostrel_test::TempDir> dir;
  static std::string probeDir, classesDir, dumpDir;
  static ostrel_test::ChildResult plain, rewritten;
};

std::unique_ptr<ostrel_test::TempDir> VerifierRuns::dir;
std::string VerifierRuns::probeDir, VerifierRuns::classesDir, VerifierRuns::dumpDir;
ostrel_test::ChildResult VerifierRuns::plain, VerifierRuns::rewritten;

}  // namespace

TEST_F(VerifierRuns, RewrittenFixtureAndJdkClassesRunAsBefore) {
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  ASSERT_EQ(rewritten.exitCode, 0) << rewritten.out << rewritten.err;
  EXPECT_EQ(rewritten.err.find("VerifyError"), std::string::npos) << rewritten.err;
  EXPECT_EQ(rewritten.err.find("verify-agent: failed"), std::string::npos) << rewritten.err;

  std::vector<std::string> before = lines(plain.out), after = lines(rewritten.out);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.size(), after.size()) << rewritten.out;
  EXPECT_EQ(before.back(), "probe entries>0=false thrown>0=false");
  EXPECT_EQ(after.back(), "probe entries>0=true thrown>0=true");
  before.pop_back();
  after.pop_back();
  EXPECT_EQ(after, before);

  EXPECT_EQ(count("failed"), 0) << rewritten.err;
  EXPECT_GE(count("classes") - count("boot"), 5) << rewritten.err;  // Main, its nested classes, Big
  EXPECT_GE(count("boot"), 100) << rewritten.err;
  EXPECT_GT(count("throws"), 0) << rewritten.err;
}

TEST_F(VerifierRuns, TheLongJumpsAndTheSwitchKeepTheirResult) {
  ASSERT_EQ(rewritten.exitCode, 0) << rewritten.err;
  const std::string expected = "big " + std::to_string(loopExpected(computeShape, 5000)) + " " +
                               std::to_string(loopExpected(computeShape, 17)) + " " +
                               std::to_string(loopExpected(nearLimitShape, 3000));
  std::vector<std::string> out = lines(rewritten.out);
  EXPECT_NE(std::find(out.begin(), out.end(), expected), out.end()) << expected << "\n" << rewritten.out;

  // As compiled: nearLimit jumps back exactly 32767 bytes with a plain goto.
  std::vector<unsigned char> original = methodCode(classesDir + "/ostrel/verify/Big.class", "nearLimit");
  EXPECT_EQ(longestBackwardGoto(original), 32767);

  // As rewritten: both methods longer than 32 KiB, their jumps goto_w,
  // their switch still a tableswitch, the inserted calls in place.
  for (const char* name : {"compute", "nearLimit"}) {
    std::vector<unsigned char> b = methodCode(dumpDir + "/ostrel/verify/Big.class", name);
    ASSERT_GT(b.size(), 32768u) << name;
    EXPECT_EQ(b[0], RUD::Opcodes::invokestatic) << name << ": the entry call comes first";
    int gotoW = 0, tableSwitch = 0, athrow = 0, dupBeforeCall = 0;
    std::vector<std::pair<size_t, unsigned>> ops = instructions(b);
    ASSERT_FALSE(ops.empty()) << name;
    for (const auto& [pc, op] : ops) {
      gotoW += op == RUD::Opcodes::goto_w;
      tableSwitch += op == RUD::Opcodes::tableswitch;
      if (op == RUD::Opcodes::athrow) {
        ++athrow;
        dupBeforeCall += pc >= 4 && b[pc - 4] == RUD::Opcodes::dup && b[pc - 3] == RUD::Opcodes::invokestatic;
      }
    }
    EXPECT_GT(gotoW, 0) << name;
    EXPECT_EQ(tableSwitch, 1) << name;
    EXPECT_GT(athrow, 0) << name;
    EXPECT_EQ(dupBeforeCall, athrow) << name;
  }
}

// The nops inserted before Probe.grow() put the conditional branches around
// it out of reach: each is written as the opposite condition jumping over a
// goto_w (3 + 5 bytes), and the runs above proved that the frames after them
// verify and that every method answers as before.
TEST_F(VerifierRuns, ConditionalBranchesOutOfReachJumpOverAGotoW) {
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_EQ(rewritten.exitCode, 0) << rewritten.err;
  std::vector<std::string> before = lines(plain.out), after = lines(rewritten.out);
  auto far = [](const std::vector<std::string>& out) {
    for (const std::string& l : out) {
      if (l.rfind("far ", 0) == 0) return l;
    }
    return std::string();
  };
  EXPECT_EQ(far(before), "far 10 1 10 23 63 10 x10 x20 2 10 -1 3 6 6");
  EXPECT_EQ(far(after), far(before));

  struct Expected {
    const char* method;
    bool backward;
    std::vector<unsigned> conditions;  // the opcodes written before the goto_w
  };
  using namespace RUD::Opcodes;
  const std::vector<Expected> cases = {
      {"zeroForward", false, {ifgt}},      {"zeroBackward", true, {ifle}},
      {"intsForward", false, {if_icmplt}}, {"intsBackward", true, {if_icmpge}},
      {"refsForward", false, {if_acmpeq}}, {"refsBackward", true, {if_acmpeq}},
      {"nullForward", false, {ifnonnull}}, {"nullBackward", true, {ifnull}},
      {"unconstructed", false, {ifgt}},
  };
  const std::string farClass = dumpDir + "/ostrel/verify/Far.class";
  for (const Expected& c : cases) {
    std::vector<unsigned char> b = methodCode(farClass, c.method);
    ASSERT_GT(b.size(), 33000u) << c.method;
    std::vector<unsigned> conditions;
    for (const auto& [pc, op] : instructions(b)) {
      if (op != goto_w || pc < 3) continue;
      const unsigned before = b[pc - 3];
      const int skip = static_cast<int16_t>(b[pc - 2] << 8 | b[pc - 1]);
      const int32_t offset =
          static_cast<int32_t>(b[pc + 1] << 24 | b[pc + 2] << 16 | b[pc + 3] << 8 | b[pc + 4]);
      if (skip != 8) continue;
      conditions.push_back(before);
      EXPECT_EQ(offset < 0, c.backward) << c.method;
      EXPECT_GT(std::abs(offset), 32767) << c.method;
    }
    EXPECT_EQ(conditions, c.conditions) << c.method;
  }
}

// Code inserted after every label: after the label at the offset of a `new`
// too, which the frames of pick()'s branch targets name while its object is
// not constructed. Those frames must name the `new` where it went, not the
// code inserted before it.
TEST_F(VerifierRuns, CodeInsertedBeforeANewKeepsTheFramesThatNameIt) {
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ostrel_test::ChildResult nops =
      run({std::string("-agentpath:") + OSTREL_VERIFY_AGENT + "=ostrel/verify/,labelnops"});
  ASSERT_EQ(nops.exitCode, 0) << nops.out << nops.err;
  EXPECT_EQ(nops.err.find("verify-agent: failed"), std::string::npos) << nops.err;
  std::vector<std::string> before = lines(plain.out), after = lines(nops.out);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.size(), after.size()) << nops.out;
  EXPECT_NE(std::find(after.begin(), after.end(), "pick ab"), after.end()) << nops.out;
  before.pop_back();
  after.pop_back();
  EXPECT_EQ(after, before);
}

// The same insertion with the dup left out consumes the exception before
// athrow: the verifier must refuse it, or the runs above prove nothing.
TEST_F(VerifierRuns, TheVerifierRefusesABrokenInsertion) {
  ostrel_test::ChildResult broken =
      run({std::string("-agentpath:") + OSTREL_VERIFY_AGENT + "=ostrel/verify/,nodup"});
  EXPECT_NE(broken.exitCode, 0) << broken.out << broken.err;
  EXPECT_NE(broken.err.find("java.lang.VerifyError"), std::string::npos) << broken.err;
}
