// The class hook's rewrite outside the JVM, over the classes javac loads.
// One plain javac run over javac_bench's sources (-verbose:class) lists the
// classes it loads; their bytes come from the JDK image and each is
// rewritten by the agent's rewriter as the hook would ask for it: none is
// the user's (the default filters leave out the platform's packages),
// throwables and class loaders are told by their superclass chains, and the
// classes loaded before the main class take the thread route (they load
// before VM init). Prints the time of each pass over all of them.
//   rewrite_bench [passes] [--every N] [--hashes FILE] [--limits FILE] [--dump DIR]
// The classes are rewritten in name order, not javac's load order (which
// varies a little between runs). --every N rewrites about one class in N
// (for callgrind), chosen by a hash of its name: the same classes in every
// run, whatever else javac happened to load. --hashes writes
// one line per class of the first pass, sorted by name: rewritten or not,
// size, FNV-1a hash of the bytes that leave the rewrite, name. Two builds
// that write the same file rewrite every class to the same bytes. --limits
// writes, per class, the same hash of its bytes with every method's max
// stack and max locals set to 0 ("C hash name"), then one line per method
// with code: its limits as read and as written ("M class.name descriptor
// stack/locals stack/locals"): two builds whose hashes differ only by the
// limits they write have the same "C" lines. A last pass of its own counts
// the heap allocations a class's rewrite makes. --dump writes each class
// the first pass rewrote as DIR/<internal name>.class, for javap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "AllocationCount.h"
#include "classfile/support/JdkClasses.h"
#include "instrumentation/RozLiteClassRewriter.h"
#include "integration/ChildProcess.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Configuration.h"
#include "jvm/JavaClassCodeReader.h"
#include "jvm/VMInstance.h"

namespace fs = std::filesystem;

namespace {

struct Loaded {
  std::string name;  // internal form
  std::vector<unsigned char> bytes;
  bool throwable = false;
  bool classLoader = false;
  bool beforeMain = false;
};

// "[…][class,load] java.lang.Object source: jrt:/java.base" → name, module.
bool parseLoadLine(const std::string& line, std::string& name, std::string& module) {
  const size_t tag = line.find("[class,load] ");
  if (tag == std::string::npos) return false;
  const size_t start = tag + 13;
  const size_t space = line.find(' ', start);
  if (space == std::string::npos) return false;
  name = line.substr(start, space - start);
  std::replace(name.begin(), name.end(), '.', '/');
  const size_t jrt = line.find("source: jrt:/", space);
  module = jrt == std::string::npos ? std::string() : line.substr(jrt + 13);
  return true;
}

// FNV-1a, 64 bits.
unsigned long long fnv1a(std::string_view bytes) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

// A method with code in a class file: its name and descriptor, and where
// its max stack (then max locals) lie.
struct CodeLimits {
  std::string method;
  size_t at;
};

unsigned u2(std::string_view b, size_t at) {
  return at + 2 <= b.size() ? static_cast<unsigned>(static_cast<unsigned char>(b[at]) << 8 |
                                                    static_cast<unsigned char>(b[at + 1]))
                            : 0;
}

unsigned long u4(std::string_view b, size_t at) {
  return static_cast<unsigned long>(u2(b, at)) << 16 | u2(b, at + 2);
}

// Walks the class file's structure: false when it does not add up.
bool codeLimits(std::string_view b, std::vector<CodeLimits>& out) {
  const unsigned count = u2(b, 8);
  std::vector<std::string_view> utf8(count);
  size_t at = 10;
  for (unsigned i = 1; i < count; ++i) {
    if (at >= b.size()) return false;
    const unsigned char tag = static_cast<unsigned char>(b[at]);
    switch (tag) {
      case 1:
        utf8[i] = b.substr(at + 3, u2(b, at + 1));
        at += 3 + u2(b, at + 1);
        break;
      case 5:
      case 6:
        at += 9;
        ++i;
        break;
      case 3:
      case 4:
      case 9:
      case 10:
      case 11:
      case 12:
      case 17:
      case 18:
        at += 5;
        break;
      case 7:
      case 8:
      case 16:
      case 19:
      case 20:
        at += 3;
        break;
      case 15:
        at += 4;
        break;
      default:
        return false;
    }
  }
  at += 6;
  at += 2 + 2 * static_cast<size_t>(u2(b, at));
  for (int members = 0; members < 2; ++members) {
    const unsigned n = u2(b, at);
    at += 2;
    for (unsigned m = 0; m < n; ++m) {
      const unsigned name = u2(b, at + 2);
      const unsigned descriptor = u2(b, at + 4);
      const unsigned attributes = u2(b, at + 6);
      at += 8;
      for (unsigned a = 0; a < attributes; ++a) {
        if (at + 6 > b.size()) return false;
        const unsigned attributeName = u2(b, at);
        if (members == 1 && attributeName < count && utf8[attributeName] == "Code" && name < count &&
            descriptor < count) {
          out.push_back({std::string(utf8[name]) + " " + std::string(utf8[descriptor]), at + 6});
        }
        at += 6 + u4(b, at + 2);
      }
    }
  }
  return at <= b.size();
}

// The --limits lines of one class: "C" and its hash without limits, then
// an "M" line per method.
std::string limitsLines(const std::string& name, std::string_view in, std::string_view written) {
  std::vector<CodeLimits> before, after;
  if (!codeLimits(in, before) || !codeLimits(written, after)) return "C unreadable " + name + "\n";
  std::map<std::string, size_t> read;
  for (const CodeLimits& m : before) read[m.method] = m.at;
  std::string zeroed(written);
  std::string methods;
  for (const CodeLimits& m : after) {
    // A method the rewrite added has no limits as read.
    const auto found = read.find(m.method);
    char line[64];
    if (found != read.end()) {
      std::snprintf(line, sizeof line, " %u/%u %u/%u\n", u2(in, found->second), u2(in, found->second + 2),
                    u2(written, m.at), u2(written, m.at + 2));
    } else {
      std::snprintf(line, sizeof line, " added %u/%u\n", u2(written, m.at), u2(written, m.at + 2));
    }
    methods += "M " + name + "." + m.method + line;
    zeroed.replace(m.at, 4, 4, '\0');
  }
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016llx ", fnv1a(zeroed));
  return "C " + std::string(hash) + name + "\n" + methods;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 5;
  size_t every = 1;
  const char* hashesPath = nullptr;
  const char* limitsPath = nullptr;
  const char* dumpPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--every" && i + 1 < argc) {
      every = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--hashes" && i + 1 < argc) {
      hashesPath = argv[++i];
    } else if (arg == "--limits" && i + 1 < argc) {
      limitsPath = argv[++i];
    } else if (arg == "--dump" && i + 1 < argc) {
      dumpPath = argv[++i];
    } else {
      passes = std::max(1, std::atoi(arg.c_str()));
    }
  }
  std::string error;
  const std::string image = ClassFiles::extractImage(
      OSTREL_BENCH_JAVA_HOME, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  if (image.empty()) {
    std::fprintf(stderr, "JDK image: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(OSTREL_BENCH_DEFAULT_SOURCES)) {
    if (entry.path().extension() == ".java") sources.push_back(entry.path().string());
  }
  char pattern[] = "/tmp/rewrite-bench-XXXXXX";
  const fs::path out = mkdtemp(pattern);
  std::vector<std::string> args = {std::string(OSTREL_BENCH_JAVA_HOME) + "/bin/java",
                                   "-Xshare:off",
                                   "-verbose:class",
                                   "-cp",
                                   OSTREL_BENCH_DRIVER_DIR,
                                   "JavacRun",
                                   "--release",
                                   "8",
                                   "-nowarn",
                                   "-cp",
                                   OSTREL_BENCH_RT_SUP,
                                   "-d",
                                   out.string()};
  args.insert(args.end(), sources.begin(), sources.end());
  const ostrel_test::ChildResult run = ostrel_test::runChild(args, std::chrono::minutes(5));
  std::error_code ignored;
  fs::remove_all(out, ignored);
  if (run.exitCode != 0) {
    std::fprintf(stderr, "javac run failed (exit %d):\n%s\n", run.exitCode, run.err.c_str());
    return 1;
  }

  std::vector<Loaded> classes;
  std::map<std::string, std::string> supers;
  bool mainSeen = false;
  size_t lineStart = 0;
  while (lineStart < run.out.size()) {
    size_t end = run.out.find('\n', lineStart);
    if (end == std::string::npos) end = run.out.size();
    std::string name, module;
    if (parseLoadLine(run.out.substr(lineStart, end - lineStart), name, module)) {
      if (name == "JavacRun") mainSeen = true;
      Loaded c;
      c.name = name;
      c.beforeMain = !mainSeen;
      if (!module.empty() && ClassFiles::readFile(image + "/" + module + "/" + name + ".class", c.bytes)) {
        std::string parent;
        ZizoDude::JavaClassCodeReader reader(c.bytes.data(), static_cast<int>(c.bytes.size()));
        if (reader.extractParentClassName(parent)) supers[name] = parent;
        classes.push_back(std::move(c));
      }
    }
    lineStart = end + 1;
  }
  size_t throwables = 0, loaders = 0, early = 0;
  for (Loaded& c : classes) {
    c.throwable = ClassFiles::reaches(supers, c.name, "java/lang/Throwable");
    c.classLoader = ClassFiles::reaches(supers, c.name, "java/lang/ClassLoader");
    throwables += c.throwable;
    loaders += c.classLoader;
    early += c.beforeMain;
  }
  std::printf("%zu classes javac loads from the image (%zu throwables, %zu class loaders, %zu before main)\n",
              classes.size(), throwables, loaders, early);
  std::sort(classes.begin(), classes.end(), [](const Loaded& a, const Loaded& b) { return a.name < b.name; });
  if (every > 1) {
    const auto unchosen = [every](const Loaded& c) { return fnv1a(c.name) % every != 0; };
    classes.erase(std::remove_if(classes.begin(), classes.end(), unchosen), classes.end());
    std::printf("%zu of them chosen (one in %zu by name)\n", classes.size(), every);
  }

  Zor::Configuration& config = *Zor::VM::Instance::inst()->config();
  RozLiteClassRewriter& rewriter = RozLiteClassRewriter::instance();
  // Sorted by name: the load order varies a little between javac runs.
  std::map<std::string, std::string> hashes;
  std::map<std::string, std::string> limits;
  const auto rewrite = [&](const Loaded& c, Zor::ClassBytes& bytes) {
    const Zor::ClassRewriter::Request request{&Zor::Class::invalid, false, c.throwable, c.classLoader, false,
                                              c.beforeMain,         -1};
    return rewriter.instrumentClass(bytes, config, request, c.name);
  };
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    size_t done = 0, count = 0, outBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Loaded& c : classes) {
      jint length = 0;
      unsigned char* data = nullptr;
      Zor::ClassBytes bytes(nullptr, static_cast<int>(c.bytes.size()), c.bytes.data(), &length, &data);
      const bool rewritten = rewrite(c, bytes);
      ++count;
      // A class the rewrite leaves as read gets no replacement: the JVM
      // goes on with the loaded bytes, which are what leaves the rewrite.
      const std::string& replacement = bytes.asString();
      const std::string_view leaving =
          replacement.empty()
              ? std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())
              : std::string_view(replacement);
      if (rewritten) {
        ++done;
        outBytes += leaving.size();
      }
      if (hashesPath != nullptr && pass == 0) {
        const std::string_view result = leaving;
        char line[64];
        std::snprintf(line, sizeof line, "%d %zu %016llx ", rewritten ? 1 : 0, result.size(), fnv1a(result));
        hashes[c.name] = line;
      }
      if (dumpPath != nullptr && pass == 0 && rewritten) {
        const fs::path file = fs::path(dumpPath) / (c.name + ".class");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary)
            .write(leaving.data(), static_cast<std::streamsize>(leaving.size()));
      }
      if (limitsPath != nullptr && pass == 0) {
        const std::string_view in(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        limits[c.name] = limitsLines(c.name, in, rewritten ? leaving : in);
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = pass == 0 ? s : std::min(best, s);
    std::printf("pass %d: %zu of %zu classes rewritten (%zu bytes), %.3f s, %.1f us a class\n", pass, done,
                count, outBytes, s, s * 1e6 / static_cast<double>(count));
  }
  if (hashesPath != nullptr) {
    FILE* file = std::fopen(hashesPath, "w");
    if (file == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", hashesPath);
      return 1;
    }
    for (const auto& [name, line] : hashes) std::fprintf(file, "%s%s\n", line.c_str(), name.c_str());
    std::fclose(file);
  }
  if (limitsPath != nullptr) {
    FILE* file = std::fopen(limitsPath, "w");
    if (file == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", limitsPath);
      return 1;
    }
    for (const auto& [name, lines] : limits) std::fputs(lines.c_str(), file);
    std::fclose(file);
  }
  std::printf("best pass: %.3f s\n", best);
  // Counted around the rewrite call alone, in a pass of its own.
  unsigned long long inRewrite = 0;
  size_t counted = 0;
  for (const Loaded& c : classes) {
    jint length = 0;
    unsigned char* data = nullptr;
    Zor::ClassBytes bytes(nullptr, static_cast<int>(c.bytes.size()), c.bytes.data(), &length, &data);
    bench::allocationCount = 0;
    bench::countingAllocations = true;
    rewrite(c, bytes);
    bench::countingAllocations = false;
    inRewrite += bench::allocationCount.load();
    ++counted;
  }
  std::printf("heap allocations: %.1f a class (%llu in %zu rewrites)\n",
              counted == 0 ? 0.0 : static_cast<double>(inRewrite) / static_cast<double>(counted), inRewrite,
              counted);
  return 0;
}
