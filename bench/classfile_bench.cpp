// Reads and writes back every class of a JDK image with the class-file
// library and reports the rate.
//
// Usage: classfile_bench [--rewrite] [--asm] [jdk-home] [rounds]
//   (the JDK 17 home by default, 3 rounds)
//   --rewrite  also decode every method and encode it again through the
//              bytecode writer (an empty visitor chain), frames included
//   --asm      --rewrite, then the same classes through ASM's ClassReader
//              and ClassWriter (bench/asm/AsmReadWrite.java, run by the JDK's
//              java); the last line is "ours/asm speed ratio: R", R being our
//              classes per second over ASM's
// The class files are read into memory first, so the figures are the
// libraries' own cost. The best round counts, which leaves ASM's JIT warm-up
// out; use several rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"
#include "integration/ChildProcess.h"

namespace {

// One read-(decode-)write of a class; true when it was written.
bool roundTrip(const std::vector<unsigned char>& bytes, bool rewrite) {
    RUD::ClassBytesStream in(bytes);  // a copy: the bytes stay the caller's
    RUD::Class c;
    in >> c;
    if (in.error) {
        return false;
    }
    if (rewrite) {
        for (unsigned i = 0; i < c.methods.size(); ++i) {
            RUD::Method& m = c.methods[i];
            if (m.code.hasData()) {
                RUD::CodeVisitor head;
                if (!m.code->visit(head, RUD::Code::Rewrite)) {
                    return false;
                }
            }
        }
    }
    RUD::ClassBytesStream out(static_cast<int>(bytes.size()));
    out << c;
    return !out.error && (rewrite || out.bytes == bytes);
}

// ASM's classes per second from its driver's last line, or 0.
double runAsm(const std::string& home, const std::string& dir, int rounds) {
    const std::string asmJar = "/usr/share/java/asm.jar";
    if (!std::filesystem::exists(asmJar)) {
        std::printf("no ASM at %s (Debian package libasm-java): no comparison\n", asmJar.c_str());
        return 0;
    }
    ostrel_test::ChildResult r = ostrel_test::runChild(
        {home + "/bin/java", "-cp", asmJar + ":" + OSTREL_ASM_DRIVER_DIR, "AsmReadWrite", dir, std::to_string(rounds)},
        std::chrono::minutes(30));
    std::fputs(r.out.c_str(), stdout);
    if (r.exitCode != 0) {
        std::printf("the ASM driver failed:\n%s\n", r.err.c_str());
        return 0;
    }
    size_t at = r.out.rfind("classes/s: ");
    return at == std::string::npos ? 0 : std::atof(r.out.c_str() + at + 11);
}

}  // namespace

int main(int argc, char** argv) {
    bool rewrite = false;
    bool withAsm = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rewrite") == 0) {
            rewrite = true;
        } else if (std::strcmp(argv[i], "--asm") == 0) {
            rewrite = withAsm = true;
        } else {
            positional.push_back(argv[i]);
        }
    }
    const std::string home = positional.size() > 0 ? positional[0] : OSTREL_JDK17_HOME;
    const int rounds = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 3;
    std::string error;
    const std::string dir =
        ClassFiles::extractImage(home, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
    if (dir.empty()) {
        std::fprintf(stderr, "cannot extract the classes of %s: %s\n", home.c_str(), error.c_str());
        return 1;
    }
    std::vector<std::vector<unsigned char>> classes;
    size_t totalBytes = 0;
    for (const std::string& file : ClassFiles::listClassFiles(dir)) {
        classes.emplace_back();
        if (!ClassFiles::readFile(file, classes.back())) {
            classes.pop_back();
            continue;
        }
        totalBytes += classes.back().size();
    }

    size_t written = 0;
    double bestSeconds = 0;
    for (int round = 0; round < rounds; ++round) {
        size_t ok = 0;
        auto start = std::chrono::steady_clock::now();
        for (const std::vector<unsigned char>& bytes : classes) {
            ok += roundTrip(bytes, rewrite) ? 1 : 0;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("round %d: %.3f s\n", round + 1, seconds);
        if (round == 0 || seconds < bestSeconds) {
            bestSeconds = seconds;
        }
        written = ok;
    }
    const double rate = bestSeconds > 0 ? static_cast<double>(classes.size()) / bestSeconds : 0.0;
    std::printf("image: %s, bytes: %zu, best of %d rounds: %.3f s, %s\n", home.c_str(), totalBytes, rounds, bestSeconds,
                rewrite ? "every method decoded and re-encoded" : "read and written untouched");
    std::printf("classes: %zu, %s: %zu, classes/s: %.0f\n", classes.size(), rewrite ? "written" : "identical", written,
                rate);
    if (withAsm) {
        double asmRate = runAsm(home, dir, rounds);
        if (asmRate > 0) {
            std::printf("ours/asm speed ratio: %.2f\n", rate / asmRate);
        }
    }
    return written == classes.size() ? 0 : 2;
}
