// The decoder over real code: every method of the JDK images decodes, and a
// decoded class (its stack-map, line-number and local-variable tables parsed
// and re-encoded, its branch fields resolved again) writes back byte for byte.
// On javac's output the calls match javap's listing instruction by instruction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "classfile/CodeSupport.h"
#include "classfile/support/ClassSweep.h"
#include "integration/ChildProcess.h"
#include "support/TempDir.h"

using namespace RUD;

namespace {

// javap's mnemonic and operands, as the call the decoder makes for them.
std::string callForUncached(const std::string& mnemonic, const std::string& operands) {
  // The patterns below see the name without its _w suffix: ldc_w becomes ldc and ldc2_w becomes
  // ldc2, which is how the constant pattern spells them.
  std::string m = mnemonic;
  // Wide and long forms are one call with their short forms.
  if (m.size() > 2 && m.compare(m.size() - 2, 2, "_w") == 0) m.resize(m.size() - 2);
  // Everything up to the first comma or space: "300, 1" gives 300, and empty operands give an
  // empty string. Locals, branches, iinc and ret carry this value in their call; the other kinds
  // are told apart by the call's name alone.
  std::string first = operands.substr(0, operands.find_first_of(", "));
  static const std::regex local("([ilfda])(load|store)(_([0-3]))?");
  std::smatch g;
  // regex_match needs the whole name to fit, so iaload is not taken for a local load and goes on
  // to the array pattern. "iload_2" and "iload 2" both give "loadLocal 2": the first finds its
  // index in group 4, the second in the operand.
  if (std::regex_match(m, g, local)) {
    return std::string(g[2] == "load" ? "loadLocal " : "storeLocal ") + (g[4].matched ? g[4].str() : first);
  }
  static const std::regex constant("(aconst_null|[ilfd]const_(m1|[0-5])|bipush|sipush|ldc|ldc2)");
  if (std::regex_match(m, constant)) return "loadConstant";
  static const std::regex arrays("([ilfdabcs])a(load|store)");
  if (std::regex_match(m, g, arrays)) return g[2] == "load" ? "arrayLoad" : "arrayStore";
  static const std::regex stack("pop2?|dup(2)?(_x[12])?|swap");
  if (std::regex_match(m, stack)) return "stackManipulation";
  static const std::regex arith("[ilfd](add|sub|mul|div|rem)|[il](shl|shr|ushr|and|or|xor)");
  if (std::regex_match(m, arith)) return "binaryArithmetic";
  static const std::regex neg("[ilfd]neg");
  if (std::regex_match(m, neg)) return "negate";
  static const std::regex cast("[ilfd]2[ilfdbcs]");
  if (std::regex_match(m, cast)) return "castPrimitive";
  static const std::regex cmp("lcmp|[fd]cmp[lg]");
  if (std::regex_match(m, cmp)) return "compare";
  static const std::regex cond("if(eq|ne|lt|ge|gt|le|null|nonnull|_icmp(eq|ne|lt|ge|gt|le)|_acmp(eq|ne))");
  // javap prints a branch target as an absolute bytecode offset, so the text can be compared with
  // a resolved position directly.
  if (std::regex_match(m, cond)) return "conditionalJump " + first;
  static const std::regex ret("[ilfda]?return");
  if (std::regex_match(m, ret)) return "methodReturn";
  static const std::map<std::string, std::string> plain = {{"nop", "nop"},
                                                           {"arraylength", "arrayLength"},
                                                           {"athrow", "throwException"},
                                                           {"checkcast", "castObject"},
                                                           {"instanceof", "compareType"},
                                                           {"monitorenter", "monitor"},
                                                           {"monitorexit", "monitor"},
                                                           {"getstatic", "getField"},
                                                           {"getfield", "getField"},
                                                           {"putstatic", "setField"},
                                                           {"putfield", "setField"},
                                                           {"invokevirtual", "invoke"},
                                                           {"invokespecial", "invoke"},
                                                           {"invokestatic", "invoke"},
                                                           {"invokeinterface", "invoke"},
                                                           {"invokedynamic", "invoke"},
                                                           {"new", "newObject"},
                                                           {"anewarray", "newObject"},
                                                           {"newarray", "newPrimArray"},
                                                           {"multianewarray", "newDimArray"}};
  // Names that stand for one call each and follow no pattern. The map is searched with the
  // stripped name, after the patterns have had their turn.
  auto it = plain.find(m);
  if (it != plain.end()) return it->second;
  if (m == "iinc") return "increment " + first;
  if (m == "goto") return "jump " + first;
  if (m == "jsr") return "jsr " + first;
  if (m == "ret") return "ret " + first;
  // Uses the name as javap printed it, suffix included, so a mismatch report shows the instruction
  // that has no mapping.
  return "unknown " + mnemonic;
}

// The calls depend on the mnemonic and the first operand only; the big
// generated method repeats a few hundred of those pairs thousands of times.
std::string callFor(const std::string& mnemonic, const std::string& operands) {
  static std::map<std::string, std::string> cache;
  // The operand is cut exactly as callForUncached cuts it. If that function ever looks at more of
  // the operands, the key has to include it too, or two different instructions would share one
  // cached call.
  std::string key = mnemonic + " " + operands.substr(0, operands.find_first_of(", "));
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, callForUncached(mnemonic, operands)).first;
  return it->second;
}

// "   12: iload_1 ..." gives the mnemonic and the operands.
bool parseInstruction(const std::string& line, std::string& mnemonic, std::string& operands) {
  size_t p = line.find_first_not_of(' ');
  // The cast is needed because isdigit is undefined for negative char values. A blank line is
  // rejected here as well.
  if (p == std::string::npos || !isdigit(static_cast<unsigned char>(line[p]))) return false;
  size_t colon = line.find(": ", p);
  // The digits have to run right up to the colon, so other listing lines that merely contain ": "
  // are not taken for instructions.
  if (colon == std::string::npos || line.find_first_not_of("0123456789", p) != colon) return false;
  size_t m = colon + 2;
  // A mnemonic starts with a lower-case letter, which rules out a row such as "1: 28" from a
  // switch.
  if (m >= line.size() || !islower(static_cast<unsigned char>(line[m]))) return false;
  size_t e = line.find(' ', m);
  mnemonic = line.substr(m, e == std::string::npos ? std::string::npos : e - m);
  // javap pads the mnemonic with spaces, so "5: iinc          3, 1" gives iinc and "3, 1". An
  // instruction without operands leaves them empty.
  size_t o = e == std::string::npos ? std::string::npos : line.find_first_not_of(' ', e);
  operands = o == std::string::npos ? "" : line.substr(o);
  return true;
}

// The outer index counts only methods that have code, the inner one the instructions of that
// method.
typedef std::vector<std::vector<std::string>> MethodCalls;

// For each class file, the instruction calls of each method with code, in
// class-file order. One javap for all: a JVM start costs seconds on a busy machine.
std::vector<MethodCalls> javapCalls(const std::vector<std::string>& classFiles) {
  // Without -p javap leaves out private methods, and every method after one would be compared with
  // the wrong listing.
  std::vector<std::string> argv = {std::string(OSTREL_JDK17_HOME) + "/bin/javap", "-c", "-p"};
  argv.insert(argv.end(), classFiles.begin(), classFiles.end());
  ostrel_test::ChildResult r = ostrel_test::runChild(argv, std::chrono::minutes(2));
  // ASSERT_EQ cannot be used here, as it needs a function that returns void. The caller's
  // comparison of the list sizes stops the test if output is missing.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<MethodCalls> classes;
  std::istringstream in(r.out);
  std::string line;
  bool inSwitch = false;
  while (std::getline(in, line)) {
    // This heading opens a new class, and javap prints it only when the class names its source
    // file. The fixtures are compiled with -g, which records it, so the entries line up with the
    // files passed in.
    if (line.compare(0, 14, "Compiled from ") == 0) {
      classes.emplace_back();
      continue;
    }
    if (classes.empty()) continue;
    MethodCalls& methods = classes.back();
    // Abstract and native methods have no such line and so get no entry, which matches the methods
    // the test skips for having no code.
    if (line == "    Code:") {
      methods.emplace_back();
      continue;
    }
    // The rows of a switch run until the closing brace and are not instructions. Only the default
    // target is kept, appended to the call already pushed: "default: 48" turns switchCase into
    // "switchCase 48".
    if (inSwitch) {
      inSwitch = line.find('}') == std::string::npos;
      if (line.find("default:") != std::string::npos) {
        std::string d = line.substr(line.find(':') + 1);
        methods.back().back() += " " + d.substr(d.find_first_not_of(' '));
      }
      continue;
    }
    std::string mnemonic, operands;
    if (!methods.empty() && parseInstruction(line, mnemonic, operands)) {
      if (mnemonic == "tableswitch" || mnemonic == "lookupswitch") {
        methods.back().push_back("switchCase");
        inSwitch = true;
      } else {
        methods.back().push_back(callFor(mnemonic, operands));
      }
    }
  }
  return classes;
}

// A method long enough for javac to use goto_w, with more than 256 locals
// (wide loads, stores and iinc), more than 256 constants (ldc_w), and switches.
std::string generatedSource() {
  std::ostringstream s;
  s << "public class Generated {\n  static int big(int x) {\n";
  // The method is static, so x is local 0 and v0 is local 1. That makes v255 local 256, the first
  // whose index no longer fits in one byte, and v299 local 300.
  for (int i = 0; i < 300; ++i) s << "    int v" << i << " = x + " << i << ";\n";
  // An increment of 1000 is beyond the signed byte of the short iinc, and local 300 is beyond its
  // index byte, so this needs the wide form on both counts.
  s << "    v299 += 1000;\n    String t = \"\";\n";
  for (int i = 0; i < 300; ++i) s << "    t = t + \"s" << i << "\";\n";
  s << "    while (x < t.length()) {\n";
  // The remainder goes through all 300 variables again and again, so the loop body mixes short and
  // wide loads.
  for (int i = 0; i < 2500; ++i) s << "      x = x * 31 + " << i << " + v" << (i % 300) << ";\n";
  // Cases 1 to 3 lie side by side, for which javac picks a tableswitch. Cases 10 and 1000 in the
  // next switch are far apart and give a lookupswitch.
  s << "    }\n    switch (x) { case 1: x++; break; case 2: x--; break; case 3: x += 7; break; default: x = "
       "0; }\n"
    << "    switch (x) { case 10: x++; break; case 1000: x--; break; default: x = 1; }\n"
    << "    return x + v299 + (int) 5000000000L + (int) 2.5 + (int) 3.5f;\n  }\n}\n";
  return s.str();
}

// Decodes every method of every class in turn, then writes the classes back:
// the decoded tables are re-encoded and the branch fields resolved again.
void sweepImage(const std::string& home) {
  // Handed over by address, so the listing may adjust this floor. The check below uses the value
  // as it stands afterwards.
  size_t atLeast = 20000;
  std::string error;
  std::vector<std::string> files = ClassFiles::imageClassFiles(home, &atLeast, &error);
  // Checked before the count, so a failed listing reports its own message instead of just too few
  // files.
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_GE(files.size(), atLeast);
  size_t methods = 0;
  // The callback returns an empty string for a class that passed and a message for one that did
  // not. The counter is captured by reference because it has to add up over the whole image.
  ClassFiles::SweepOutcome o = ClassFiles::sweepClasses(files, [&methods](Class& c) {
    for (unsigned m = 0; m < c.methods.size(); ++m) {
      Method& method = c.methods[m];
      if (method.code.getIndices().empty()) continue;
      ++methods;
      // The visitor does nothing with the calls it gets; the visit is made for the decoding it
      // causes, and its result tells whether the code could be decoded.
      CodeVisitor nothing;
      if (!method.code->visit(nothing, Code::AnalysisOnly)) {
        return "method " + method.name + method.descriptor + " does not decode";
      }
    }
    return std::string();
  });
  EXPECT_EQ(o.classes, files.size());
  EXPECT_EQ(o.identical, o.classes) << o.listed();
  // Guards against a sweep that passes because nearly every method was skipped: there have to be
  // more decoded methods than classes.
  EXPECT_GT(methods, o.classes);
}

}  // namespace

TEST(CodeDecode, EveryMethodOfTheJdk17ImageDecodesAndWritesBackIdentical) {
  sweepImage(OSTREL_JDK17_HOME);
}

TEST(CodeDecode, EveryMethodOfTheJdk25ImageDecodesAndWritesBackIdentical) {
  const std::string home = "/usr/lib/jvm/temurin-25-jdk-amd64";
  // lib/modules holds the runtime image of a JDK, so a directory without it has no classes to
  // sweep. This JDK may be absent, in which case the test is skipped rather than failed.
  if (!std::filesystem::exists(home + "/lib/modules")) {
    GTEST_SKIP() << "no JDK 25 at " << home;
  }
  sweepImage(home);
}

TEST(CodeDecode, CallsMatchJavapOnTheFixtures) {
  namespace fs = std::filesystem;
  ostrel_test::TempDir tmp;
  const std::string src = std::string(OSTREL_SOURCE_DIR) + "/tests/classfile/fixtures";
  {
    // The inner block closes the stream, which flushes the source to disk before javac is started
    // on it.
    std::ofstream g(tmp.path() + "/Generated.java");
    g << generatedSource();
  }
  std::vector<std::string> argv = {std::string(OSTREL_JDK17_HOME) + "/bin/javac",
                                   "-nowarn",
                                   "-g",
                                   "--release",
                                   "17",
                                   "-d",
                                   tmp.path() + "/out",
                                   tmp.path() + "/Generated.java"};
  for (const char* folder : {"java8", "java17"}) {
    for (const auto& e : fs::directory_iterator(src + "/" + folder)) argv.push_back(e.path().string());
  }
  ostrel_test::ChildResult r = ostrel_test::runChild(argv, std::chrono::minutes(2));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  std::vector<std::string> files = ClassFiles::listClassFiles(tmp.path() + "/out");
  ASSERT_GE(files.size(), 5u);
  // javap prints the classes in the order of its arguments, so listed[f] belongs to files[f]. The
  // size check below has to hold before the two are indexed together.
  std::vector<MethodCalls> listed = javapCalls(files);
  ASSERT_EQ(listed.size(), files.size());
  std::set<std::string> seen;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string& file = files[f];
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(ClassFiles::readFile(file, bytes));
    ClassBytesStream in(bytes);
    Class c;
    in >> c;
    ASSERT_FALSE(in.error) << file;
    const MethodCalls& expected = listed[f];
    // Counts only the methods with code, as the listing does, while i runs over all of them. It
    // must advance once for each method that is visited.
    size_t m = 0;
    for (unsigned i = 0; i < c.methods.size(); ++i) {
      Method& method = c.methods[i];
      if (method.code.getIndices().empty()) continue;
      Recorder rec(method.code->buffer);
      ASSERT_TRUE(method.code->visit(rec, Code::AnalysisOnly)) << file << " " << method.name;
      // Has to come before expected[m] is read, in case the class has more methods with code than
      // javap listed.
      ASSERT_LT(m, expected.size()) << file;
      const std::vector<std::string>& want = expected[m];
      // Ends at the first call that differs or at the end of the shorter list. The test passes
      // only if k reached both ends, so a missing or extra instruction at the tail is reported
      // too, with "(none)" for the side that ran out.
      size_t k = 0;
      while (k < rec.calls.size() && k < want.size() && rec.calls[k] == want[k]) ++k;
      EXPECT_TRUE(k == rec.calls.size() && k == want.size())
          << file << " " << method.name << method.descriptor << ": instruction " << k << " is "
          << (k < rec.calls.size() ? rec.calls[k] : "(none)") << ", javap has "
          << (k < want.size() ? want[k] : "(none)");
      // Keeps the word before the first space, so "loadLocal 2" is recorded as loadLocal; a call
      // without an operand is kept whole.
      for (const std::string& call : rec.calls) seen.insert(call.substr(0, call.find(' ')));
      ++m;
    }
    // Catches the opposite case, where javap lists methods that the model did not offer.
    EXPECT_EQ(m, expected.size()) << file;
  }
  // The generated method reaches the wide, long and switch forms.
  for (const char* call : {"switchCase", "increment", "jump", "conditionalJump", "loadLocal", "storeLocal"}) {
    EXPECT_TRUE(seen.count(call)) << call;
  }
}
