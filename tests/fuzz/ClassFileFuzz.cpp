// libFuzzer target for the class-file library: class bytes come from the
// application, so every input must end in a class or in a refusal that says
// why, never in a crash. The properties checked abort the run when broken:
// - RUD and the read-only parser accept and refuse the same inputs, and each
//   refusal has a message;
// - a read that succeeds consumed the whole input and saw a pool count of at
//   least 1;
// - the untouched write of a read class equals the input;
// - after decoding every method through the rewrite path (as read, with
//   nops inserted after labels so that widening, conditional inversion and
//   switch padding run, and with one nop after every label), a write either
//   succeeds with bytes that read back or is refused with a message;
// - when every uninitialized type in the input's stack-map frames names a
//   `new` instruction, so does every one in a rewritten class's frames, even
//   with code inserted after the label at a `new`'s offset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "classfile/Class.h"
#include "classfile/ClassParser.h"
#include "classfile/Opcodes.h"

namespace {

typedef std::vector<unsigned char> Bytes;

[[noreturn]] void fail(const char* property, const std::string& detail) {
  std::fprintf(stderr, "property failed: %s: %s\n", property, detail.c_str());
  std::abort();
}

// Inserts nops after labels until the method has grown by `budget` bytes,
// optionally passing over the label at the start: a budget spent there
// would never lie inside a branch's span.
class Inserter : public RUD::CodeVisitor {
 public:
  Inserter(unsigned perLabel, unsigned budget, bool skipFirst)
      : perLabel(perLabel), budget(budget), skip(skipFirst) {}
  void label(RUD::LabelId l, RUD::Frame& f) override {
    RUD::CodeVisitor::label(l, f);
    if (skip) {
      skip = false;
      return;
    }
    for (unsigned i = 0; i < perLabel && budget > 0; ++i, --budget) {
      RUD::CodeVisitor::nop();
    }
  }

 private:
  unsigned perLabel;
  unsigned budget;
  bool skip;
};

// Whether each uninitialized type of the code's stack-map frames names the
// offset of a `new` instruction (as the decoder passes the frames on).
class UninitializedNamesNew : public RUD::CodeVisitor {
 public:
  explicit UninitializedNamesNew(const RUD::CodeBuffer& b) : buffer(b) {}
  void label(RUD::LabelId, RUD::Frame& f) override {
    if (!f.valid) return;
    for (const RUD::VerificationTypes* list : {&f.locals, &f.stack}) {
      for (const RUD::VerificationType& t : *list) {
        if (t.tag != RUD::VerificationType::UninitializedTag) continue;
        const RUD::u2 at = t.index != 0xFFFF ? t.index : buffer.toBc(t.label);
        if (at >= buffer.code.size() || buffer.code.data()[at] != RUD::Opcodes::new_) namesNew = false;
      }
    }
  }
  bool namesNew = true;

 private:
  const RUD::CodeBuffer& buffer;
};

bool framesNameNews(RUD::Class& c) {
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    RUD::Method& m = c.methods[i];
    if (!m.code.hasData()) continue;
    UninitializedNamesNew check(m.code->buffer);
    if (!m.code->visit(check, RUD::Code::AnalysisOnly) || !check.namesNew) return false;
  }
  return true;
}

std::unique_ptr<RUD::Class> read(const Bytes& bytes, bool& ok) {
  std::unique_ptr<RUD::Class> c(new RUD::Class());
  RUD::ClassBytesStream in(bytes);
  in >> *c;
  ok = !in.error;
  return c;
}

void rewriteAndWrite(const Bytes& bytes, unsigned perLabel, unsigned budget, bool skipFirst) {
  bool ok = false;
  std::unique_ptr<RUD::Class> c = read(bytes, ok);
  if (!ok) fail("a class read once reads again", c->errorMessage());
  for (unsigned i = 0; i < c->methods.size(); ++i) {
    RUD::Method& m = c->methods[i];
    if (!m.code.hasData()) continue;
    Inserter head(perLabel, budget, skipFirst);
    m.code->visit(head, RUD::Code::Rewrite);
  }
  RUD::ClassBytesStream out;
  out << *c;
  if (out.error) {
    if (c->errorMessage().empty())
      fail("a refused write says why", "rewrite with " + std::to_string(perLabel));
    return;
  }
  bool again = false;
  std::unique_ptr<RUD::Class> back = read(out.bytes, again);
  if (!again) fail("a rewritten class reads back", back->errorMessage());
  bool input = false;
  std::unique_ptr<RUD::Class> original = read(bytes, input);
  if (framesNameNews(*original) && !framesNameNews(*back))
    fail("uninitialized types name their `new`", "rewrite with " + std::to_string(perLabel));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, data + size);
  bool ok = false;
  std::unique_ptr<RUD::Class> c = read(bytes, ok);
  ClassParser parser;
  std::unique_ptr<ClassFile> parsed(parser.parse(data, size));
  if (ok != (parsed != nullptr)) {
    fail("RUD and the parser agree",
         ok ? "the parser refused: " + parser.errorMessage() : "RUD refused: " + c->errorMessage());
  }
  if (!ok) {
    if (c->errorMessage().empty()) fail("a refused read says why", "RUD");
    if (parser.errorMessage().empty()) fail("a refused read says why", "parser");
    return 0;
  }
  if (size < 10 || (data[8] << 8 | data[9]) < 1) fail("a read class has a pool count of at least 1", "");

  RUD::ClassBytesStream out;
  out << *c;
  if (!out.error && out.bytes != bytes) fail("an untouched write equals the input", "");
  if (out.error && c->errorMessage().empty()) fail("a refused write says why", "untouched");

  rewriteAndWrite(bytes, 0, 0, false);
  // Enough nops to push most branches past a 2-byte offset, within the
  // 65535 bytes a method may have.
  rewriteAndWrite(bytes, 1 + static_cast<unsigned>(size % 5) * 4000, 36000, (size / 5) % 2 == 1);
  // Code after every label, the first one too: before a `new` whose label a
  // frame's uninitialized type names.
  rewriteAndWrite(bytes, 1, 65535, false);
  return 0;
}
