/*
 * Identifies one instruction of a method by what it names rather than where it sits. analyze gets
 * the code if none was given, parses the constant pool into entries_ once and passes the target to
 * convertBytecodeToInstructions, which walks the code with this object as handler. During the walk
 * processInstruction hashes instructions into before_ (up to and including the target) and after_,
 * and the counts are then taken from these two lists. Hashing resolves pool indexes through
 * entries_, so analyze must have parsed the pool before another target can be asked for.
 */
#include "instrumentation/blitu/MemoryMethodAnalyzer.h"

#include "instrumentation/ClassFilter.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "instrumentation/blitu/OpcodeKinds.h"
#include "jvm/Context.h"
#include "jvm/Method.h"
#include "platform/ApplicationServices.h"
#include "platform/JavaUtil.h"
#include "platform/MirvaneLogger.h"

namespace Op = RUD::Opcodes;

namespace {

// Member reference -> class -> Utf8 is the deepest chain a valid pool has;
// a pool whose entries refer to each other in a circle stops here.
const int kMaxPoolDepth = 4;

}  // namespace

MemoryMethodAnalyzer::MemoryMethodAnalyzer(Zor::Method& method, int targetIndex)
    : method_(&method), haveCode_(false), target_(targetIndex) {}

MemoryMethodAnalyzer::MemoryMethodAnalyzer(const BLITUMethodCode& code, int targetIndex)
    : method_(nullptr), code_(code), haveCode_(true), target_(targetIndex) {}

MemoryMethodAnalyzer::~MemoryMethodAnalyzer() = default;

OpcodeIdentifier MemoryMethodAnalyzer::analyze() {
  if (!haveCode_) {
    if (method_ == nullptr || !BLITUMethodCode::read(*method_, code_)) return OpcodeIdentifier();
    haveCode_ = true;
  }
  if (code_.pool == nullptr || code_.poolCount <= 0) {
    Zor::Context* ctx = method_ != nullptr ? method_->context() : nullptr;
    if (ctx != nullptr && ctx->lastError() != 0) {
      ApplicationServices::logger().error(
          "RLC (Parser): CP not found (JVMTI error: " + std::to_string(ctx->lastError()) + ")");
    }
    return OpcodeIdentifier();
  }
  if (!entries_) {
    // The parser reads its input once: a second analyze reuses the entries.
    entries_.reset(new ClassFile());
    // shouldReadConstantPoolSize returns false for this class, so the count has to be set here
    // before parseConstantPool runs.
    entries_->constantPoolCount = static_cast<uint16_t>(code_.poolCount);
    appendInput(code_.pool, static_cast<size_t>(code_.poolBytes));
    parseConstantPool(entries_.get());
    if (inputEnded()) {
      entries_.reset();
      return OpcodeIdentifier();
    }
  }
  return convertBytecodeToInstructions(target_);
}

void MemoryMethodAnalyzer::readFromConstantPool(int index, std::vector<std::string>& texts,
                                                std::vector<long long>& numbers) {
  readEntry(index, texts, numbers, 0);
}

// Follows an entry's references down to its texts and numbers and appends them in reading order. A
// method reference gives class, name, descriptor: for run()V of a/B the texts are "a/B", "run",
// "()V". An index out of range or a missing entry adds nothing.
void MemoryMethodAnalyzer::readEntry(int index, std::vector<std::string>& texts,
                                     std::vector<long long>& numbers, int depth) {
  if (!entries_ || depth > kMaxPoolDepth || index <= 0 || index >= entries_->constantPoolCount) return;
  const ConstantPoolElement* e = entries_->constant(static_cast<uint32_t>(index));
  if (e == nullptr) return;
  switch (e->tag) {
    case 1:
      texts.push_back(static_cast<const ConstantUtf8*>(e)->toString());
      break;
    case 3:
      numbers.push_back(static_cast<const ConstantInteger*>(e)->value);
      break;
    case 4:
      numbers.push_back(static_cast<const ConstantFloat*>(e)->value);
      break;
    case 5: {
      const auto* l = static_cast<const ConstantLong*>(e);
      numbers.push_back(static_cast<long long>((uint64_t(l->highBytes) << 32) | l->lowBytes));
      break;
    }
    case 6: {
      const auto* d = static_cast<const ConstantDouble*>(e);
      // The raw 64 bits go in, not a rounded value, so 1.5 and 1.25 stay different.
      numbers.push_back(static_cast<long long>((uint64_t(d->highBytes) << 32) | d->lowBytes));
      break;
    }
    case 7:
      readEntry(static_cast<const ConstantClass*>(e)->nameIndex, texts, numbers, depth + 1);
      break;
    case 8:
      readEntry(static_cast<const ConstantString*>(e)->stringIndex, texts, numbers, depth + 1);
      break;
    case 19:
      readEntry(static_cast<const ConstantModule*>(e)->nameIndex, texts, numbers, depth + 1);
      break;
    case 20:
      readEntry(static_cast<const ConstantPackage*>(e)->nameIndex, texts, numbers, depth + 1);
      break;
    case 9:
    case 10:
    case 11: {
      const auto* m = static_cast<const ConstantMemberReference*>(e);
      readEntry(m->classIndex, texts, numbers, depth + 1);
      readEntry(m->nameAndTypeIndex, texts, numbers, depth + 1);
      break;
    }
    case 12: {
      const auto* n = static_cast<const ConstantNameAndType*>(e);
      readEntry(n->nameIndex, texts, numbers, depth + 1);
      readEntry(n->descriptorIndex, texts, numbers, depth + 1);
      break;
    }
    case 17:
    case 18:
      readEntry(static_cast<const ConstantDynamicReference*>(e)->nameAndTypeIndex, texts, numbers, depth + 1);
      break;
    default:
      break;
  }
}

// The three ldc forms share one opcode and size, so a text loaded by ldc from pool index 5 equals
// the same text loaded by ldc_w from index 300. Instructions in neither operand group, such as
// tableswitch and wide, are told apart by opcode and size alone.
void MemoryMethodAnalyzer::hashOpcode(const unsigned char* code, short length, OpcodeHash& out) {
  const unsigned char op = code[0];
  const bool ldcFamily = op == Op::ldc || op == Op::ldc_w || op == Op::ldc2_w;
  out.opcode = ldcFamily ? static_cast<uint8_t>(Op::ldc) : op;
  out.size = ldcFamily ? 2 : static_cast<uint8_t>(length);
  out.length = static_cast<uint16_t>(length);
  out.texts.clear();
  out.numbers.clear();
  if (length <= 1) return;
  if (OpcodeKinds::hasOperandBytes(op)) {
    for (short i = 1; i < length; ++i) out.numbers.push_back(code[i]);
  } else if (OpcodeKinds::namesPoolEntry(op)) {
    readFromConstantPool(OpcodeKinds::poolIndex(code), out.texts, out.numbers);
    if (op == Op::multianewarray) out.numbers.push_back(code[3]);
  }
}

// An anchor is a call to a class the filter includes and does not exclude. invokedynamic counts
// without a filter test, as its pool entry names no owner class.
bool MemoryMethodAnalyzer::isAnchor(const OpcodeHash& hash) const {
  if (hash.opcode < Op::invokevirtual || hash.opcode > Op::invokedynamic) return false;
  if (hash.opcode == Op::invokedynamic) return true;
  if (hash.texts.empty()) return false;
  // A member reference hashes its class's name first.
  const std::string owner = JavaUtil::classNameFromThing(hash.texts.front(), false);
  ClassFilter& filter = ClassFilter::get();
  return filter.testInFilter(owner) && !filter.testExFilter(owner);
}

bool MemoryMethodAnalyzer::processInstruction(unsigned char, const unsigned char* code,
                                              unsigned short length) {
  OpcodeHash hash;
  hashOpcode(code, static_cast<short>(length), hash);
  // With target 3, instructions 0 to 3 go to before_, whose last element is then the target. The
  // walk has to continue past it to fill after_.
  if (seen_ <= target_) {
    before_.push_back(hash);
    current_ = std::move(hash);
    ++seen_;
    position_ += length;
  } else {
    after_.push_back(std::move(hash));
  }
  return true;
}

OpcodeIdentifier MemoryMethodAnalyzer::convertBytecodeToInstructions(int targetIndex) {
  OpcodeIdentifier id;
  if (!entries_ || targetIndex < 0) return id;
  target_ = targetIndex;
  before_.clear();
  after_.clear();
  seen_ = 0;
  position_ = 0;
  if (!BLITUInstructionWalker::walk(this, code_, BLITUInstructionWalker::SKIP_NONE)) return id;
  // A target past the end, say 10 in a method of 8 instructions, leaves seen_ at 8 instead of 11.
  // Passing this test also means before_ is not empty.
  if (seen_ != target_ + 1) return id;

  const OpcodeHash& target = before_.back();
  id.target = target;
  id.targetOccurrences = 0;
  id.previousAnchorOccurrences = 0;
  // Goes back from the target, which counts as its own first occurrence. Equality is tested before
  // isAnchor, so a target that is itself an application call cannot become its own anchor. For A T
  // A T T with the last T as target this gives 2 target occurrences and 2 of anchor A, the latter
  // counted back to the method's start.
  for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
    if (!id.hasPreviousAnchor) {
      if (*it == target) {
        ++id.targetOccurrences;
      } else if (isAnchor(*it)) {
        id.hasPreviousAnchor = true;
        id.previousAnchor = *it;
        id.previousAnchorOccurrences = 1;
      }
    } else if (*it == id.previousAnchor) {
      ++id.previousAnchorOccurrences;
    }
  }
  // Continues the count from the previous anchor: one more T before the next anchor makes it 3 in
  // that example.
  id.targetCountToNextAnchor = id.targetOccurrences;
  for (const OpcodeHash& h : after_) {
    if (h == target) {
      ++id.targetCountToNextAnchor;
    } else if (isAnchor(h)) {
      id.hasNextAnchor = true;
      id.nextAnchor = h;
      break;
    }
  }
  id.valid = true;
  return id;
}
