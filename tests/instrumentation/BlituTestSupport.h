#pragma once

// Bytecode walks on class files without a JVM: a class file parsed with the
// read-only parser gives each method's code and the class's constant pool in
// the form the JVM hands out (the raw entries after the count), which is
// what the walker, the resolvers and the scanners read.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classfile/ClassParser.h"
#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "instrumentation/blitu/BLITUMethodCode.h"

namespace blitu_test {

// The walker and the resolvers read the capture engine's switches: each test
// starts from the registered defaults.
class RozSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalSettings::instance().reset();
    Roz::registerSettings();
  }
  void TearDown() override { GlobalSettings::instance().reset(); }
};

using Bytes = std::vector<unsigned char>;

// Remembers where the constant pool ends in the parsed bytes.
class PoolEndParser : public ClassParser {
 public:
  void constantPoolRead(ClassFile*) override { poolEnd = byteCount(); }
  int32_t poolEnd = -1;
};

class ParsedClass {
 public:
  explicit ParsedClass(const Bytes& bytes) : bytes_(bytes) {
    PoolEndParser parser;
    file_.reset(parser.parse(bytes_.data(), bytes_.size()));
    poolEnd_ = parser.poolEnd;
  }

  bool ok() const { return file_ != nullptr && poolEnd_ > 10; }
  const ClassFile& file() const { return *file_; }
  const Bytes& bytes() const { return bytes_; }

  std::string text(uint16_t index) const {
    const ConstantUtf8* u = file_->utf8(index);
    return u != nullptr ? u->toString() : std::string();
  }

  const Method* method(const std::string& name, const std::string& desc = "") const {
    for (const auto& m : file_->methods) {
      if (text(m->nameIndex) == name && (desc.empty() || text(m->descriptorIndex) == desc)) return m.get();
    }
    return nullptr;
  }
  std::string name(const Method& m) const { return text(m.nameIndex); }
  std::string desc(const Method& m) const { return text(m.descriptorIndex); }

  const Code* code(const Method& m) const {
    for (const auto& a : m.attributes) {
      if (text(a->nameIndex) == ClassConstants::CODE) return static_cast<const Code*>(a.get());
    }
    return nullptr;
  }
  const Code* code(const std::string& name, const std::string& desc = "") const {
    const Method* m = method(name, desc);
    return m != nullptr ? code(*m) : nullptr;
  }

  // The walk's view of one method's code (null code when it has none).
  BLITUMethodCode view(const Code* c, bool validFrame, bool runtimeInstDisabled = false) const {
    BLITUMethodCode v;
    if (c != nullptr) {
      v.code = c->code.data();
      v.length = static_cast<long long>(c->code.size());
    }
    v.pool = bytes_.data() + 10;
    v.poolBytes = poolEnd_ - 10;
    v.poolCount = file_->constantPoolCount;
    v.validFrame = validFrame;
    v.runtimeInstDisabled = runtimeInstDisabled;
    return v;
  }

 private:
  Bytes bytes_;
  std::unique_ptr<ClassFile> file_;
  int32_t poolEnd_ = -1;
};

// Byte offsets of every instruction of a class file's code, in order.
inline std::vector<long> offsetsOf(const Code& code) {
  struct Offsets : BLITUInstructionHandler {
    explicit Offsets(const unsigned char* b) : base(b) {}
    bool processInstruction(unsigned char, const unsigned char* at, unsigned short) override {
      list.push_back(at - base);
      return true;
    }
    const unsigned char* base;
    std::vector<long> list;
  } offsets(code.code.data());
  BLITUMethodCode v;
  v.code = code.code.data();
  v.length = static_cast<long long>(code.code.size());
  EXPECT_TRUE(BLITUInstructionWalker::walk(&offsets, v, BLITUInstructionWalker::SKIP_ALL));
  return offsets.list;
}

// The messages of captured log lines, without the time, thread and level
// the agent logger puts before them.
inline std::vector<std::string> logMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t end = line.find("] ");
    out.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return out;
}

}  // namespace blitu_test
