// The bytecode writer: identity rewrites of real code decode to the same
// calls, the encodings it picks, and the stack-map entries it chooses.
#include <gtest/gtest.h>

#include <map>

#include "classfile/CodeSupport.h"
#include "classfile/CodeWriter.h"
#include "classfile/support/ClassSweep.h"

using namespace RUD;

namespace {

// The calls of every method, with branch targets and labels named by the rank
// of their label in the code, so that two layouts of one code compare equal.
std::vector<std::string> events(Code& code) {
    Recorder r(code.buffer, true);
    if (!code.visit(r, Code::AnalysisOnly)) return {"decode failed"};
    std::map<std::string, std::string> rank;
    size_t f = 0;
    for (std::string& call : r.calls) {
        if (call.rfind("label ", 0) != 0) continue;
        size_t sp = call.find(' ', 6);
        std::string off = call.substr(6, sp == std::string::npos ? std::string::npos : sp - 6);
        rank.emplace(off, "L" + std::to_string(rank.size()));
        const Frame& fr = r.frames[f++];
        std::string tags;
        for (const VerificationType& t : fr.locals) tags += std::to_string(t.tag);
        tags += "/";
        for (const VerificationType& t : fr.stack) tags += std::to_string(t.tag);
        call = "label " + rank[off] + (fr.valid ? " " + tags : "");
    }
    for (std::string& call : r.calls) {
        size_t sp = call.rfind(' ');
        if (sp == std::string::npos || call.rfind("label ", 0) == 0) continue;
        std::string head = call.substr(0, sp);
        if (head == "jump" || head == "conditionalJump" || head == "switchCase" || head == "jsr") {
            auto it = rank.find(call.substr(sp + 1));
            call = head + " " + (it == rank.end() ? "?" : it->second);
        }
    }
    return r.calls;
}

// Every method of the class, rewritten through an empty chain, written and
// read back: "" when each decodes to the calls of the original.
std::string identityRewrite(Class& c, const std::vector<unsigned char>& bytes) {
    std::vector<std::vector<std::string>> before;
    for (unsigned i = 0; i < c.methods.size(); ++i) {
        Method& m = c.methods[i];
        if (!m.code.hasData()) { before.emplace_back(); continue; }
        before.push_back(events(*m.code));
    }
    auto fresh = readClass(bytes);
    for (unsigned i = 0; i < fresh->methods.size(); ++i) {
        Method& m = fresh->methods[i];
        if (!m.code.hasData()) continue;
        CodeVisitor head;
        if (!m.code->visit(head, Code::Rewrite)) return "rewrite of " + m.name + " failed";
    }
    bool ok = false;
    std::vector<unsigned char> written = writeClass(*fresh, &ok);
    if (!ok) return "write failed: " + fresh->errorMessage();
    auto back = readClass(written, &ok);
    if (!ok) return "read back failed";
    for (unsigned i = 0; i < back->methods.size(); ++i) {
        Method& m = back->methods[i];
        if (!m.code.hasData()) continue;
        std::vector<std::string> after = events(*m.code);
        if (after != before[i]) {
            size_t k = 0;
            while (k < after.size() && k < before[i].size() && after[k] == before[i][k]) ++k;
            return "calls differ in " + m.name + " at call " + std::to_string(k) + ": " +
                   (k < before[i].size() ? before[i][k] : "-") + " / " + (k < after.size() ? after[k] : "-");
        }
    }
    return "";
}

}  // namespace

TEST(CodeWriter, IdentityRewriteOfEveryJdk17MethodDecodesToTheSameCalls) {
    size_t atLeast = 20000;
    std::string error;
    std::vector<std::string> files = ClassFiles::imageClassFiles(OSTREL_JDK17_HOME, &atLeast, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_GE(files.size(), atLeast);
    size_t same = 0;
    std::vector<std::string> failures;
    std::vector<unsigned char> bytes;
    for (const std::string& file : files) {
        ASSERT_TRUE(ClassFiles::readFile(file, bytes));
        auto c = readClass(bytes);
        std::string why = identityRewrite(*c, bytes);
        if (why.empty()) ++same;
        else if (failures.size() < 20) failures.push_back(file + ": " + why);
    }
    std::string listed;
    for (const std::string& f : failures) listed += f + "\n";
    EXPECT_EQ(same, files.size()) << listed;
}
