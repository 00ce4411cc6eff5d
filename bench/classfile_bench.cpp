// Reads and writes back every class of a JDK image with the class-file
// library and reports the rate. Usage: classfile_bench [jdk-home] [rounds]
// (the JDK 17 home by default, 3 rounds). The class files are read into
// memory first, so the figure is the library's own cost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"

int main(int argc, char** argv) {
    const std::string home = argc > 1 ? argv[1] : OSTREL_JDK17_HOME;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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

    size_t identical = 0;
    double bestSeconds = 0;
    for (int round = 0; round < rounds; ++round) {
        size_t same = 0;
        auto start = std::chrono::steady_clock::now();
        for (const std::vector<unsigned char>& bytes : classes) {
            RUD::ClassBytesStream in(bytes.data(), bytes.size());
            RUD::Class c;
            in >> c;
            RUD::ClassBytesStream out(static_cast<int>(bytes.size()));
            out << c;
            same += !in.error && !out.error && out.bytes == bytes ? 1 : 0;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("round %d: %.3f s\n", round + 1, seconds);
        if (round == 0 || seconds < bestSeconds) {
            bestSeconds = seconds;
        }
        identical = same;
    }
    std::printf("image: %s, bytes: %zu, best of %d rounds: %.3f s\n", home.c_str(), totalBytes, rounds, bestSeconds);
    std::printf("classes: %zu, identical: %zu, classes/s: %.0f\n", classes.size(), identical,
                bestSeconds > 0 ? static_cast<double>(classes.size()) / bestSeconds : 0.0);
    return identical == classes.size() ? 0 : 2;
}
