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
const int BIG_STATEMENTS = 4000;

std::string javaHome() {
    const char* home = std::getenv("OSTREL_TEST_JAVA_HOME");
    return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

// A loop whose body is longer than 32 KiB, so that its jumps need goto_w,
// with a tableswitch and a throw inside.
std::string bigSource() {
    std::ostringstream s;
    s << "package ostrel.verify;\n"
         "public class Big {\n"
         "  public static int compute(int n) {\n"
         "    int x = 0;\n"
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
    for (int k = 0; k < BIG_STATEMENTS; ++k) s << "      x = x * 31 + " << 1000 + k << ";\n";
    s << "      i++;\n"
         "    }\n"
         "    return x;\n"
         "  }\n"
         "}\n";
    return s.str();
}

// What Big.compute answers, computed here with Java's int arithmetic.
int32_t bigExpected(int n) {
    uint32_t x = 0;
    for (int i = 0; i < n; ++i) {
        switch (i & 7) {
            case 0: x += 1; break;
            case 1: x ^= 3; break;
            case 2: x -= 5; break;
            case 3: x += static_cast<uint32_t>(i); break;
            case 4: x *= 3; break;
            default: x += 7;
        }
        for (int k = 0; k < BIG_STATEMENTS; ++k) x = x * 31 + static_cast<uint32_t>(1000 + k);
    }
    return static_cast<int32_t>(x);
}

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
        std::ofstream(root + "/src/ostrel/verify/Big.java") << bigSource();
        probeDir = root + "/probe";
        classesDir = root + "/classes";
        dumpDir = root + "/dump";
        const std::string javac = std::string(OSTREL_JDK17_HOME) + "/bin/javac";
        ostrel_test::ChildResult p = ostrel_test::runChild(
            {javac, "--release", "8", "-Xlint:-options", "-d", probeDir, src + "/probe/ostrel/verify/Probe.java"},
            TIMEOUT);
        ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
        ostrel_test::ChildResult c = ostrel_test::runChild(
            {javac, "--release", "8", "-Xlint:-options", "-nowarn", "-cp", probeDir, "-d", classesDir,
             src + "/java/ostrel/verify/Main.java", root + "/src/ostrel/verify/Big.java"},
            TIMEOUT);
        ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
        plain = run({});
        rewritten = run({std::string("-agentpath:") + OSTREL_VERIFY_AGENT + "=ostrel/verify/,boot,dump=" + dumpDir});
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
    const std::string expected =
        "big " + std::to_string(bigExpected(5000)) + " " + std::to_string(bigExpected(17));
    std::vector<std::string> out = lines(rewritten.out);
    EXPECT_NE(std::find(out.begin(), out.end(), expected), out.end()) << expected << "\n" << rewritten.out;

    // The rewritten method: longer than 32 KiB, its jumps widened, its
    // switch still a tableswitch, the inserted calls in place.
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(ClassFiles::readFile(dumpDir + "/ostrel/verify/Big.class", bytes));
    RUD::ClassBytesStream in(bytes);
    RUD::Class c;
    in >> c;
    ASSERT_FALSE(in.error);
    const RUD::Code* code = nullptr;
    for (unsigned i = 0; i < c.methods.size(); ++i) {
        if (c.methods[i].name == "compute") code = &c.methods[i].code.innerCast();
    }
    ASSERT_NE(code, nullptr);
    const std::vector<unsigned char>& b = code->buffer.code.bytes;
    ASSERT_GT(b.size(), 32768u);
    EXPECT_EQ(b[0], RUD::Opcodes::invokestatic) << "the entry call comes first";
    int gotoW = 0, tableSwitch = 0, athrow = 0, dupBeforeCall = 0;
    for (size_t pc = 0; pc < b.size();) {
        unsigned op = b[pc];
        size_t size = RUD::Opcodes::Sizes[op];
        if (op == RUD::Opcodes::tableswitch || op == RUD::Opcodes::lookupswitch) {
            size_t at = (pc + 4) & ~static_cast<size_t>(3);
            auto s4 = [&](size_t o) {
                return static_cast<int32_t>(b[o] << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3]);
            };
            size = op == RUD::Opcodes::tableswitch ? at + 12 + 4 * static_cast<size_t>(s4(at + 8) - s4(at + 4) + 1) - pc
                                                   : at + 8 + 8 * static_cast<size_t>(s4(at + 4)) - pc;
            tableSwitch += op == RUD::Opcodes::tableswitch;
        } else if (op == RUD::Opcodes::wide) {
            size = b[pc + 1] == RUD::Opcodes::iinc ? 6 : 4;
        }
        gotoW += op == RUD::Opcodes::goto_w;
        if (op == RUD::Opcodes::athrow) {
            ++athrow;
            dupBeforeCall += pc >= 4 && b[pc - 4] == RUD::Opcodes::dup && b[pc - 3] == RUD::Opcodes::invokestatic;
        }
        ASSERT_GT(size, 0u) << "at " << pc;
        pc += size;
    }
    EXPECT_GT(gotoW, 0);
    EXPECT_EQ(tableSwitch, 1);
    EXPECT_GT(athrow, 0);
    EXPECT_EQ(dupBeforeCall, athrow);
}

// The same insertion with the dup left out consumes the exception before
// athrow: the verifier must refuse it, or the runs above prove nothing.
TEST_F(VerifierRuns, TheVerifierRefusesABrokenInsertion) {
    ostrel_test::ChildResult broken =
        run({std::string("-agentpath:") + OSTREL_VERIFY_AGENT + "=ostrel/verify/,nodup"});
    EXPECT_NE(broken.exitCode, 0) << broken.out << broken.err;
    EXPECT_NE(broken.err.find("java.lang.VerifyError"), std::string::npos) << broken.err;
}
