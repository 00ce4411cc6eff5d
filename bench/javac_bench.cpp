// javac under the agent against javac alone: the same compilation run in
// turn without the agent, without it but with the JVM options it needs,
// with it, and with it but rewriting no class ("roz.no.inst"), several
// rounds. Prints the median time each JVM had been up when javac finished,
// the agent/plain ratio of those times, and the share of the agent run's
// CPU that went into rewriting classes (its CPU minus the CPU of the run
// that rewrites nothing).
//   javac_bench [rounds] [source folder]
// With JAVAC_BENCH_BASELINE set to a folder holding another build's
// libQuenta.so, libOstrel.so and rt_sup.jar, that agent runs in the same
// rounds too, with and without rewriting ("baseline agent", "baseline
// without rewriting"), so two builds compare under the same load.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "integration/ChildProcess.h"
#include "tools/collector/Collector.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double uptimeS = 0;
  double wallS = 0;
  double cpuS = 0;
  double lastCompileS = 0;
};

double childrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// An agent installation (each run gets a fresh HOME of its own, see main),
// of this build's libraries or of those in `from`.
std::string install(const fs::path& root, const fs::path& from = fs::path()) {
  fs::create_directories(root / "agent");
  fs::create_directories(root / "resources");
  fs::copy_file(from.empty() ? fs::path(OSTREL_BENCH_QUENTA) : from / "libQuenta.so",
                root / "agent" / "libQuenta.so");
  fs::copy_file(from.empty() ? fs::path(OSTREL_BENCH_OSTREL) : from / "libOstrel.so",
                root / "agent" / "libOstrel.so");
  fs::copy_file(from.empty() ? fs::path(OSTREL_BENCH_RT_SUP) : from / "rt_sup.jar",
                root / "agent" / "rt_sup.jar");
  for (const char* name : {"filters.proto.default", "duzara.proto.default"}) {
    fs::copy_file(fs::path(OSTREL_BENCH_RESOURCES) / name, root / "resources" / name);
  }
  return (root / "agent" / "libQuenta.so").string();
}

}  // namespace

int main(int argc, char** argv) {
  int compiles = 1;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--compiles" && i + 1 < argc) {
      compiles = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.push_back(argv[i]);
    }
  }
  const int rounds = !positional.empty() ? std::max(1, std::atoi(positional[0].c_str())) : 5;
  const fs::path sources =
      positional.size() > 1 ? fs::path(positional[1]) : fs::path(OSTREL_BENCH_DEFAULT_SOURCES);
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(sources)) {
    if (entry.path().extension() == ".java") files.push_back(entry.path().string());
  }
  if (files.empty()) {
    std::fprintf(stderr, "no .java files below %s\n", sources.c_str());
    return 1;
  }
  char pattern[] = "/tmp/javac-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  const std::string identity =
      "collector.url=" + collector.baseUrl() +
      ",token=bench-token,application.name=javac-bench,env.id=env-1,deployment.name=1.0";
  const std::string agent = install(root / "full");
  const std::string noRewrite = install(root / "norewrite");
  const std::string java = std::string(OSTREL_BENCH_JAVA_HOME) + "/bin/java";

  struct Mode {
    const char* name;
    std::vector<std::string> options;
    std::vector<Sample> samples;
  };
  std::vector<Mode> modes = {
      {"plain", {}, {}},
      // The JVM options the agent needs, without the agent: HotSpot turns
      // class data sharing off anyway once an agent asks for the early
      // class-file load hook, so this part of the ratio is not the agent's.
      {"plain with agent flags", {"-Xshare:off", "-XX:-UseTypeSpeculation"}, {}},
      {"agent", {"-Xshare:off", "-XX:-UseTypeSpeculation", "-agentpath:" + agent + "=" + identity}, {}},
      {"agent without rewriting",
       {"-Xshare:off", "-XX:-UseTypeSpeculation", "-Dkavrin.quenta.roz.no.inst=true",
        "-agentpath:" + noRewrite + "=" + identity},
       {}},
  };
  if (const char* baseline = std::getenv("JAVAC_BENCH_BASELINE")) {
    const std::string other = install(root / "baseline", baseline);
    modes.push_back({"baseline agent",
                     {"-Xshare:off", "-XX:-UseTypeSpeculation", "-agentpath:" + other + "=" + identity},
                     {}});
    const std::string otherNoRewrite = install(root / "baseline-norewrite", baseline);
    modes.push_back({"baseline without rewriting",
                     {"-Xshare:off", "-XX:-UseTypeSpeculation", "-Dkavrin.quenta.roz.no.inst=true",
                      "-agentpath:" + otherNoRewrite + "=" + identity},
                     {}});
  }
  int runs = 0;
  for (int round = 0; round < rounds; ++round) {
    for (Mode& mode : modes) {
      // A fresh HOME for every run: what one run's agent kept there (the
      // filters and settings the collector pushed, caches) would make the
      // next run start differently from the first.
      const fs::path home = root / ("home-" + std::to_string(runs++));
      fs::create_directories(home / ".kavrin" / "conf");
      const fs::path out = root / "out";
      fs::remove_all(out);
      std::vector<std::string> args = {java};
      args.insert(args.end(), mode.options.begin(), mode.options.end());
      if (compiles > 1) args.push_back("-Djavac.run.compiles=" + std::to_string(compiles));
      // The stand-in's lite-frame calls are built apart: javac reads them
      // from the jar.
      for (const char* a : {"-cp", OSTREL_BENCH_DRIVER_DIR, "JavacRun", "--release", "8", "-nowarn", "-cp",
                            OSTREL_BENCH_RT_SUP, "-d"})
        args.push_back(a);
      args.push_back(out.string());
      args.insert(args.end(), files.begin(), files.end());
      const double cpu = childrenCpu();
      const auto start = std::chrono::steady_clock::now();
      ostrel_test::ChildResult run =
          ostrel_test::runChild(args, std::chrono::minutes(5), {{"HOME", home.string()}});
      Sample s;
      s.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      s.cpuS = childrenCpu() - cpu;
      const size_t at = run.out.find("uptime-ms ");
      if (run.exitCode != 0 || at == std::string::npos) {
        std::fprintf(stderr, "%s run failed (exit %d):\n%s\n%s\n", mode.name, run.exitCode, run.out.c_str(),
                     run.err.c_str());
        return 1;
      }
      s.uptimeS = std::atof(run.out.c_str() + at + 10) / 1000.0;
      std::vector<double> later;
      for (size_t c = run.out.find("compile-ms "); c != std::string::npos;
           c = run.out.find("compile-ms ", c + 1)) {
        later.push_back(std::atof(run.out.c_str() + c + 11) / 1000.0);
      }
      if (static_cast<int>(later.size()) != compiles - 1) {
        std::fprintf(stderr, "%s run printed %zu compile times:\n%s\n", mode.name, later.size(),
                     run.out.c_str());
        return 1;
      }
      // The mean of the later half of the compiles: warmed up, and less
      // moved by one collection or compilation than a single compile.
      if (!later.empty()) {
        const size_t from = later.size() / 2;
        for (size_t c = from; c < later.size(); ++c) s.lastCompileS += later[c];
        s.lastCompileS /= static_cast<double>(later.size() - from);
      }
      mode.samples.push_back(s);
    }
  }
  collector.stop();
  std::map<std::string, Sample> med;
  for (const Mode& mode : modes) {
    std::vector<double> up, wall, cpu, lastCompile;
    for (const Sample& s : mode.samples) {
      up.push_back(s.uptimeS);
      wall.push_back(s.wallS);
      cpu.push_back(s.cpuS);
      lastCompile.push_back(s.lastCompileS);
    }
    med[mode.name] = {median(up), median(wall), median(cpu), median(lastCompile)};
    std::printf("%-26s javac done at %.2f s uptime, process %.2f s wall, %.2f s CPU (medians of %d)\n",
                mode.name, median(up), median(wall), median(cpu), rounds);
    if (compiles > 1) std::printf("%-26s warmed-up compile: %.3f s (median)\n", "", median(lastCompile));
  }
  std::printf("%zu source files from %s\n", files.size(), sources.c_str());
  std::printf("agent/plain wall ratio: %.2f\n", med["agent"].uptimeS / med["plain"].uptimeS);
  std::printf("plain with agent flags/plain wall ratio: %.2f (agent/that: %.2f)\n",
              med["plain with agent flags"].uptimeS / med["plain"].uptimeS,
              med["agent"].uptimeS / med["plain with agent flags"].uptimeS);
  if (med.count("baseline agent") != 0) {
    std::printf("baseline agent/plain wall ratio: %.2f\n",
                med["baseline agent"].uptimeS / med["plain"].uptimeS);
    std::printf("without rewriting, this build/baseline: %.2f s / %.2f s uptime, %.2f s / %.2f s CPU\n",
                med["agent without rewriting"].uptimeS, med["baseline without rewriting"].uptimeS,
                med["agent without rewriting"].cpuS, med["baseline without rewriting"].cpuS);
  }
  if (compiles > 1) {
    std::printf("warmed-up agent/plain compile ratio (later half of %d compiles): %.2f\n", compiles,
                med["agent"].lastCompileS / med["plain"].lastCompileS);
    if (med.count("baseline agent") != 0) {
      std::printf("warmed-up baseline agent/plain compile ratio: %.2f\n",
                  med["baseline agent"].lastCompileS / med["plain"].lastCompileS);
    }
  }
  std::printf("agent/plain process wall ratio (with the agent's shutdown wait): %.2f\n",
              med["agent"].wallS / med["plain"].wallS);
  const double rewriting = med["agent"].cpuS - med["agent without rewriting"].cpuS;
  std::printf("agent CPU share in class rewriting: %.1f%% (%.2f s of %.2f s)\n",
              100.0 * rewriting / med["agent"].cpuS, rewriting, med["agent"].cpuS);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
