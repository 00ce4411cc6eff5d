#include "instrumentation/MethodInstrumentor.h"

#include <atomic>
#include <cstring>

#include "classfile/LabelsRefCalculator.h"
#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodContextSource.h"
#include "instrumentation/visitors/AdjustArgumentsVisitor.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/ClassLoaderVisitor.h"
#include "instrumentation/visitors/ExceptionVisitor.h"
#include "instrumentation/visitors/InsertedLimits.h"
#include "instrumentation/visitors/LiteModeStackAllocVisitor.h"
#include "instrumentation/visitors/RozLocalsVisitor.h"
#include "instrumentation/visitors/ShadowFrameVisitor.h"
#include "instrumentation/visitors/ThreadUncaughtVisitor.h"
#include "jvm/Class.h"
#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"

namespace {

std::atomic<MethodContextSource*> contextSource{nullptr};

struct LoaderMethod {
  const char* className;  // null: any class loader
  const char* name;
  const char* descriptor;
  int nameSlot;  // the local holding the requested class name
};

// Equinox's findClass(String, String) is the JDK's findClass(moduleName,
// name): the class name is the second argument, and the first is null for
// the unnamed module (Class.forName(Module, String) passes it so).
const LoaderMethod kLoaderMethods[] = {
    {nullptr, "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;", 1},
    {"org/eclipse/osgi/internal/loader/ModuleClassLoader", "findClass",
     "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Class;", 2},
    {"org/jboss/modules/ModuleClassLoader", "findClass", "(Ljava/lang/String;ZZ)Ljava/lang/Class;", 1},
};

// What a plain-code check needs of each opcode: its length (0 where it
// stops the check: a throw, a reserved byte), whether it calls a method,
// and the two whose length their operands give: the wide prefix and the
// switches.
constexpr unsigned char kLengthBits = 0x07;
constexpr unsigned char kInvoke = 0x08;
constexpr unsigned char kWide = 0x10;
constexpr unsigned char kSwitch = 0x20;

struct PlainKinds {
  unsigned char of[256];
};

const PlainKinds& plainKinds() {
  static const PlainKinds kinds = [] {
    PlainKinds k{};
    for (unsigned op = 0; op < 256; ++op) {
      const unsigned length = RUD::Opcodes::Sizes[op];
      k.of[op] =
          op >= RUD::Opcodes::breakpoint || length > kLengthBits ? 0 : static_cast<unsigned char>(length);
    }
    k.of[RUD::Opcodes::athrow] = 0;
    k.of[RUD::Opcodes::tableswitch] = kSwitch;
    k.of[RUD::Opcodes::lookupswitch] = kSwitch;
    k.of[RUD::Opcodes::wide] = kWide;
    for (unsigned op = RUD::Opcodes::invokevirtual; op <= RUD::Opcodes::invokeinterface; ++op)
      k.of[op] |= kInvoke;
    return k;
  }();
  return kinds;
}

// The local slots the arguments take (this counted, a long or double two),
// -1 for a malformed descriptor.
int argumentSlots(const RUD::Method& method) {
  const std::string_view d = method.descriptor;
  if (d.empty() || d[0] != '(') return -1;
  int slots = (method.modifiers.value & RUD::MethodModifiers::Static) != 0 ? 0 : 1;
  size_t at = 1;
  while (at < d.size() && d[at] != ')') {
    const bool array = d[at] == '[';
    while (at < d.size() && d[at] == '[') ++at;
    if (at >= d.size()) return -1;
    const char type = d[at];
    if (type == 'L') {
      at = d.find(';', at);
      if (at == std::string_view::npos) return -1;
    } else if (std::string_view("BCDFIJSZ").find(type) == std::string_view::npos) {
      return -1;
    }
    slots += !array && (type == 'J' || type == 'D') ? 2 : 1;
    ++at;
  }
  return at < d.size() ? slots : -1;
}

// True when every entry of a LocalVariable(Type)Table's data that names an
// argument slot starts at offset 0 (entries: start, length, name, type,
// slot; two bytes each after a two-byte count).
bool tableArgumentsStartAtZero(const unsigned char* p, size_t length, int slots) {
  if (p == nullptr || length < 2) return false;
  const size_t entries = static_cast<size_t>((p[0] << 8) | p[1]);
  if (length != 2 + 10 * entries) return false;
  for (size_t i = 0; i < entries; ++i) {
    const unsigned char* e = p + 2 + 10 * i;
    const int start = (e[0] << 8) | e[1];
    const int slot = (e[8] << 8) | e[9];
    if (slot < slots && start != 0) return false;
  }
  return true;
}

// The same over every raw attribute of a parsed code's table view.
bool argumentsStartAtZero(const RUD::Code& code, const RUD::SpecializedAttribute& table, int slots) {
  if (table.isLoaded()) return !table.hasData();
  for (int position : table.getIndices()) {
    const RUD::Attribute& raw = code.attributes.rawList[static_cast<unsigned>(position)];
    if (!tableArgumentsStartAtZero(raw.info.data, raw.info.length, slots)) return false;
  }
  return true;
}

// True when the method reference at `index` can be read and names no
// protected exception's constructor.
bool referencePasses(unsigned short index, const RUD::ConstPool& pool) {
  // Read where the reference lies: no pool entry made for a method passed on.
  std::string_view owner;
  std::string_view name;
  std::string_view descriptor;
  if (pool.memberRefOf(index, RUD::ConstantMethodRef::TAG, owner, name, descriptor))
    return name != "<init>" || !AthrowVisitor::isProtected(owner);
  return pool.memberRefOf(index, RUD::ConstantInterfaceMethodRef::TAG, owner, name, descriptor);
}

constexpr unsigned char kCallPasses = 1;
constexpr unsigned char kCallStops = 2;

// referencePasses, found once per slot in `calls` when they are given.
bool callPasses(unsigned short index, const RUD::ConstPool& pool, RUD::Context* context,
                CheckedCalls* calls) {
  if (calls == nullptr || context == nullptr) return referencePasses(index, pool);
  if (calls->verdicts == nullptr) {
    const size_t count = pool.slotCount();
    if (count == 0) return referencePasses(index, pool);
    calls->verdicts = static_cast<unsigned char*>(context->arena.allocate(count, 1));
    std::memset(calls->verdicts, 0, count);
    calls->count = count;
  }
  if (index >= calls->count) return referencePasses(index, pool);
  unsigned char& verdict = calls->verdicts[index];
  if (verdict == 0) verdict = referencePasses(index, pool) ? kCallPasses : kCallStops;
  return verdict == kCallPasses;
}

int32_t s4At(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

// The length of the switch at `at` when a visit would write it back as it
// lies, else 0. The code's writer chooses each switch's form from its keys
// (a tableswitch when they form a range, else a lookupswitch) and pads it
// with zeros: a lookupswitch whose keys form a range, a tableswitch of no
// entries (low above high) or padding that is not zero would leave a visit
// changed, and a switch cut short is left to the visit to refuse.
size_t unchangedSwitchLength(const unsigned char* bytes, size_t at, size_t size) {
  const size_t p =
      at + 1 + static_cast<size_t>(RUD::LabelsRefCalculator::padding(static_cast<int32_t>(at + 1)));
  const bool table = bytes[at] == RUD::Opcodes::tableswitch;
  if (p + (table ? 12 : 8) > size) return 0;
  for (size_t pad = at + 1; pad < p; ++pad) {
    if (bytes[pad] != 0) return 0;
  }
  int64_t entries = 0;
  if (table) {
    const int64_t low = s4At(bytes + p + 4);
    const int64_t high = s4At(bytes + p + 8);
    if (low > high) return 0;
    entries = high - low + 1;
    if (entries > static_cast<int64_t>((size - p - 12) / 4)) return 0;
    return p + 12 + 4 * static_cast<size_t>(entries) - at;
  }
  entries = s4At(bytes + p + 4);
  if (entries < 0 || entries > static_cast<int64_t>((size - p - 8) / 8)) return 0;
  const size_t end = p + 8 + 8 * static_cast<size_t>(entries);
  if (entries > 0) {
    const int64_t first = s4At(bytes + p + 8);
    const int64_t last = s4At(bytes + end - 8);
    if (entries == last - first + 1) return 0;
  }
  return end - at;
}

// True when the instructions hold no throw and no call of a protected
// exception's constructor, each can be read plainly, and each switch would
// be written back as it lies.
bool plainInstructions(const unsigned char* bytes, size_t size, const RUD::ConstPool& pool,
                       RUD::Context* context, CheckedCalls* calls) {
  if (size == 0) return false;
  const PlainKinds& kinds = plainKinds();
  for (size_t at = 0; at < size;) {
    const unsigned char kind = kinds.of[bytes[at]];
    size_t length = kind & kLengthBits;
    if (kind == kSwitch) {
      length = unchangedSwitchLength(bytes, at, size);
      if (length == 0) return false;
    } else if (length == 0) {
      if (kind != kWide || at + 1 >= size) return false;
      length = bytes[at + 1] == RUD::Opcodes::iinc ? 6 : 4;
    }
    if (at + length > size) return false;
    if ((kind & kInvoke) != 0 &&
        !callPasses(static_cast<unsigned short>((bytes[at + 1] << 8) | bytes[at + 2]), pool, context, calls))
      return false;
    at += length;
  }
  return true;
}

unsigned u2At(const unsigned char* p) {
  return static_cast<unsigned>((p[0] << 8) | p[1]);
}

unsigned u4At(const unsigned char* p) {
  return static_cast<unsigned>(p[0]) << 24 | static_cast<unsigned>(p[1]) << 16 |
         static_cast<unsigned>(p[2]) << 8 | p[3];
}

// The method's one Code attribute as read, when the code was not parsed and
// the attribute's parts add up to its length; else nullptr.
RUD::Attribute* unparsedCode(RUD::Method& method) {
  const RUD::TypedAttribute<RUD::Code>& view = method.code;
  if (view.isLoaded() || view.getIndices().size() != 1) return nullptr;
  const unsigned position = static_cast<unsigned>(view.getIndices().front());
  if (position >= method.attributes.rawList.size()) return nullptr;
  RUD::Attribute& raw = method.attributes.rawList[position];
  if (!RUD::Code::shapeFits(raw.info.data, raw.info.length)) return nullptr;
  return &raw;
}

// insertsNothing over an unparsed Code attribute's data (its shape checked).
bool unparsedInsertsNothing(const RUD::Method& method, const RUD::Attribute& raw, const RUD::ConstPool& pool,
                            CheckedCalls* calls) {
  const unsigned char* data = raw.info.data;
  const size_t codeLength = u4At(data + 4);
  size_t at = 8 + codeLength;
  if (u2At(data + at) != 0) return false;
  at += 2;
  const int slots = argumentSlots(method);
  if (slots < 0) return false;
  const unsigned count = u2At(data + at);
  at += 2;
  for (unsigned i = 0; i < count; ++i) {
    const std::string_view name = pool.utf8View(static_cast<int>(u2At(data + at)));
    const size_t length = u4At(data + at + 2);
    if ((name == "LocalVariableTable" || name == "LocalVariableTypeTable") &&
        !tableArgumentsStartAtZero(data + at + 6, length, slots))
      return false;
    at += 6 + length;
  }
  return plainInstructions(data + 8, codeLength, pool, method.context, calls);
}

}  // namespace

bool MethodInstrumentor::insertsNothing(const RUD::Method& method, const RUD::Code& code,
                                        const RUD::ConstPool& pool, CheckedCalls* calls) {
  if (code.exceptionTable.size() > 0) return false;
  const int slots = argumentSlots(method);
  if (slots < 0 || !argumentsStartAtZero(code, code.localVariables, slots) ||
      !argumentsStartAtZero(code, code.localVariableTypes, slots)) {
    return false;
  }
  const RUD::ClassBytesStream& bytes = code.buffer.code;
  return plainInstructions(bytes.data(), bytes.size(), pool, method.context, calls);
}

bool MethodInstrumentor::insertsNothingUnparsed(RUD::Method& method, const RUD::ConstPool& pool,
                                                CheckedCalls* calls) {
  const RUD::Attribute* raw = unparsedCode(method);
  return raw != nullptr && unparsedInsertsNothing(method, *raw, pool, calls);
}

void MethodContextSource::install(MethodContextSource* source) {
  contextSource.store(source);
}

MethodContextSource* MethodContextSource::installed() {
  return contextSource.load();
}

MethodInstrumentor::MethodInstrumentor(InstrumentationProfile& profile, RUD::Method& method, int optimization)
    : profile_(&profile),
      method_(&method),
      frameId_(-1),
      contextType_(MethodContextSource::INVALID_CONTEXT),
      contextHash_(-1) {
  if (!profile.userClass()) return;
  const int candidate = profile.generateFrameIndexInProfile(profile.loaderId(), methodKey());
  // 0: the registry could not take the method (out of memory); frame
  // tracking with an id nobody registered would report wrong frames.
  if (candidate <= 0) return;
  if (optimization != 0) {
    Zor::registerLocalsTable(candidate, optimization);
    return;
  }
  frameId_ = candidate;
  Zor::registerLocalsTable(frameId_, 0);
  if (MethodContextSource* source = MethodContextSource::installed()) {
    int kind = MethodContextSource::INVALID_CONTEXT;
    long long hash = -1;
    source->contextOf(method, kind, hash);
    contextType_ = kind;
    contextHash_ = hash;
  }
}

std::string MethodInstrumentor::methodKey() const {
  return profile_->model().name + "." + method_->name + method_->descriptor;
}

bool MethodInstrumentor::isClassLoaderIgnoredMethod() const {
  return classLoaderNameSlot() < 0;
}

int MethodInstrumentor::classLoaderNameSlot() const {
  const std::string_view className = profile_->model().name;
  for (const LoaderMethod& row : kLoaderMethods) {
    if (row.className != nullptr && className != row.className) continue;
    if (method_->name == row.name && method_->descriptor == row.descriptor) return row.nameSlot;
  }
  return -1;
}

bool MethodInstrumentor::apply() {
  if (!method_->code.hasData()) return true;
  RUD::Class& model = profile_->model();
  // Views: the names live as long as the class, and most methods of the
  // platform's classes are never handed to anybody who needs a string.
  const std::string_view className = model.name;
  const std::string_view name = method_->name;

  const bool loaderVisitor = profile_->classLoaderClass() && !isClassLoaderIgnoredMethod();
  // Most methods of classes outside the filter get nothing inserted: their
  // code is written back as read, limits included, and decoding and
  // re-encoding it are saved. A code nobody parsed yet is judged from its
  // attribute's bytes: it is not parsed at all. The feature visitors, when
  // the agent has any, are asked once, over a link whose next visitor is
  // set only if they give any; then the method is visited as always,
  // through that link.
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  Zor::Class& cls = profile_->zorClass() != nullptr ? *profile_->zorClass() : Zor::Class::invalid;
  RUD::CodeVisitor* link = nullptr;
  RUD::CodeVisitor* features = nullptr;
  if (frameId_ == -1 && !loaderVisitor && !(profile_->throwableClass() && name == "<init>") &&
      className != "java/lang/Thread") {
    RUD::Attribute* unparsed = unparsedCode(*method_);
    CheckedCalls* calls = &profile_->checkedCalls();
    const bool passes = unparsed != nullptr ? unparsedInsertsNothing(*method_, *unparsed, model.pool, calls)
                                            : insertsNothing(*method_, method_->code, model.pool, calls);
    if (passes && profile_->mayGetFeatureVisitors()) {
      link = new RUD::CodeVisitor();
      features =
          vm->getInstrumentationVisitor(*link, cls, profile_->loaderId(), profile_->className(), *method_);
      if (features == nullptr || features == link) {
        link->release();
        link = nullptr;
      }
    }
    if (passes && link == nullptr) return true;
  }
  profile_->markCodeVisited();
  RUD::Code& code = method_->code;
  // Each visitor tells what the code it inserts needs: the method's limits
  // grow by that only.
  InsertedLimits limits;
  const auto inserting = [&limits](InsertingVisitor* visitor) {
    visitor->useLimits(&limits);
    return visitor;
  };

  RUD::CodeVisitor* next = new AdjustArgumentsVisitor(code);
  if (loaderVisitor) {
    next = inserting(new ClassLoaderVisitor(*next, model.version.major >= 50, classLoaderNameSlot()));
  }
  if (frameId_ != -1) {
    auto* locals = new RozLocalsVisitor(*next, code, frameId_, contextType_, contextHash_, methodKey());
    locals->useReferences(&profile_->references());
    next = inserting(locals);
  } else if (code.exceptionTable.size() > 0) {
    auto* shadow = new ShadowFrameVisitor(*next, code, profile_->threadRoute());
    shadow->useReferences(&profile_->references());
    next = inserting(shadow);
  }
  const bool route = profile_->threadRoute() && frameId_ == -1;
  if (link != nullptr) {
    limits.tellChain(features, link);
    link->next = next;
    next = features;
  } else if (profile_->mayGetFeatureVisitors()) {
    if (RUD::CodeVisitor* given = vm->getInstrumentationVisitor(*next, cls, profile_->loaderId(),
                                                                profile_->className(), *method_)) {
      limits.tellChain(given, next);
      next = given;
    }
  }
  // "roz.no.ex.callback.inst": no throw is reported, so neither the throw
  // sites nor the ends of protected exceptions' constructors get a hook.
  const Zor::Configuration* config = vm->config();
  const bool throwHooks = config == nullptr || !config->disableExCallbackInst();
  if (throwHooks) {
    auto* throws = new AthrowVisitor(*next, route);
    throws->useReferences(&profile_->references());
    next = inserting(throws);
  }
  if (profile_->throwableClass() && name == "<init>") {
    next = inserting(new ExceptionVisitor(
        *next, static_cast<long long>(Zor::VM::Instance::inst()->hash(std::string(className))), false,
        throwHooks && AthrowVisitor::isProtected(className), route));
  }
  if (className == "java/lang/Thread") {
    if (name == "<init>") {
      next = inserting(new LiteModeStackAllocVisitor(*next));
    } else if (name == "dispatchUncaughtException" || name == "uncaughtException") {
      next = inserting(new ThreadUncaughtVisitor(*next));
    }
  }
  const bool ok = code.visit(*next, RUD::Code::Rewrite);
  next->release();
  if (ok) {
    code.max_stack = limits.stackFor(code.max_stack);
    code.max_locals = limits.localsFor(code.max_locals);
  }
  return ok;
}
