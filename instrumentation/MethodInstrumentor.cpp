#include "instrumentation/MethodInstrumentor.h"

#include <atomic>

#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodContextSource.h"
#include "instrumentation/visitors/AdjustArgumentsVisitor.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/ClassLoaderVisitor.h"
#include "instrumentation/visitors/ExceptionVisitor.h"
#include "instrumentation/visitors/LiteModeStackAllocVisitor.h"
#include "instrumentation/visitors/RozLocalsVisitor.h"
#include "instrumentation/visitors/ShadowFrameVisitor.h"
#include "instrumentation/visitors/ThreadUncaughtVisitor.h"
#include "jvm/Class.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"

namespace {

std::atomic<MethodContextSource*> contextSource{nullptr};

struct LoaderMethod {
  const char* className;  // null: any class loader
  const char* name;
  const char* descriptor;
};

const LoaderMethod kLoaderMethods[] = {
    {nullptr, "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;"},
    {"org/eclipse/osgi/internal/loader/ModuleClassLoader", "findClass",
     "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Class;"},
    {"org/jboss/modules/ModuleClassLoader", "findClass", "(Ljava/lang/String;ZZ)Ljava/lang/Class;"},
};

// The length of the instruction at `at`, 0 when it cannot be told plainly
// (a switch, a reserved opcode, or operands past the end).
size_t instructionLength(const unsigned char* code, size_t size, size_t at) {
  const unsigned char op = code[at];
  size_t length = RUD::Opcodes::Sizes[op];
  if (op == RUD::Opcodes::wide) {
    if (at + 1 >= size) return 0;
    length = code[at + 1] == RUD::Opcodes::iinc ? 6 : 4;
  } else if (op >= RUD::Opcodes::breakpoint) {
    return 0;
  }
  return length == 0 || at + length > size ? 0 : length;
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

// True when every entry of the table's raw attributes that names an
// argument slot starts at offset 0 (entries: start, length, name, type,
// slot; two bytes each after a two-byte count).
bool argumentsStartAtZero(const RUD::Code& code, const RUD::SpecializedAttribute& table, int slots) {
  if (table.isLoaded()) return !table.hasData();
  for (int position : table.getIndices()) {
    const RUD::Attribute& raw = code.attributes.rawList[static_cast<unsigned>(position)];
    const unsigned char* p = raw.info.data;
    const size_t length = raw.info.length;
    if (p == nullptr || length < 2) return false;
    const size_t entries = static_cast<size_t>((p[0] << 8) | p[1]);
    if (length != 2 + 10 * entries) return false;
    for (size_t i = 0; i < entries; ++i) {
      const unsigned char* e = p + 2 + 10 * i;
      const int start = (e[0] << 8) | e[1];
      const int slot = (e[8] << 8) | e[9];
      if (slot < slots && start != 0) return false;
    }
  }
  return true;
}

}  // namespace

bool MethodInstrumentor::insertsNothing(const RUD::Method& method, const RUD::Code& code,
                                        const RUD::ConstPool& pool) {
  if (code.exceptionTable.size() > 0) return false;
  const int slots = argumentSlots(method);
  if (slots < 0 || !argumentsStartAtZero(code, code.localVariables, slots) ||
      !argumentsStartAtZero(code, code.localVariableTypes, slots)) {
    return false;
  }
  const std::vector<unsigned char>& bytes = code.buffer.code.bytes;
  const size_t size = bytes.size();
  if (size == 0) return false;
  for (size_t at = 0; at < size;) {
    const unsigned char op = bytes[at];
    // The writer re-chooses the form of each switch (a lookupswitch whose
    // keys form a range comes out as a tableswitch): such a code is visited
    // so that it leaves as it always did.
    if (op == RUD::Opcodes::athrow || op == RUD::Opcodes::tableswitch || op == RUD::Opcodes::lookupswitch)
      return false;
    const size_t length = instructionLength(bytes.data(), size, at);
    if (length == 0) return false;
    if (op >= RUD::Opcodes::invokevirtual && op <= RUD::Opcodes::invokeinterface) {
      const unsigned short index = static_cast<unsigned short>((bytes[at + 1] << 8) | bytes[at + 2]);
      const RUD::ConstPoolElementRef& entry = pool[index];
      if (entry.entry == nullptr) return false;
      if (entry.tag == RUD::ConstantMethodRef::TAG) {
        const RUD::ConstantMethodRef& called = pool.get<RUD::ConstantMethodRef>(index);
        if (called.name == "<init>" && AthrowVisitor::isProtected(std::string(called.className)))
          return false;
      } else if (entry.tag != RUD::ConstantInterfaceMethodRef::TAG) {
        return false;
      }
    }
    at += length;
  }
  return true;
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
  const std::string& className = profile_->model().name;
  for (const LoaderMethod& row : kLoaderMethods) {
    if (row.className != nullptr && className != row.className) continue;
    if (method_->name == row.name && method_->descriptor == row.descriptor) return false;
  }
  return true;
}

void MethodInstrumentor::growLimits(RUD::Code& code) {
  code.max_stack = static_cast<RUD::u2>(code.max_stack + EXTRA_STACK);
  code.max_locals = static_cast<RUD::u2>(code.max_locals + EXTRA_LOCALS);
}

bool MethodInstrumentor::apply() {
  if (!method_->code.hasData()) return true;
  RUD::Class& model = profile_->model();
  const std::string& className = model.name;
  const std::string& name = method_->name;
  RUD::Code& code = method_->code;

  const bool loaderVisitor = profile_->classLoaderClass() && !isClassLoaderIgnoredMethod();
  // Most methods of classes outside the filter get nothing inserted: their
  // code is written back as read, with the limits grown as after a visit,
  // and decoding and re-encoding it are saved. The feature visitors are
  // asked once, over a link whose next visitor is set only if they give
  // any; then the method is visited as always, through that link.
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  Zor::Class& cls = profile_->zorClass() != nullptr ? *profile_->zorClass() : Zor::Class::invalid;
  RUD::CodeVisitor* link = nullptr;
  RUD::CodeVisitor* features = nullptr;
  if (frameId_ == -1 && !loaderVisitor && !(profile_->throwableClass() && name == "<init>") &&
      className != "java/lang/Thread" && insertsNothing(*method_, code, model.pool)) {
    link = new RUD::CodeVisitor();
    features = vm->getInstrumentationVisitor(*link, cls, profile_->loaderId(), className, *method_);
    if (features == nullptr || features == link) {
      link->release();
      growLimits(code);
      return true;
    }
  }

  RUD::CodeVisitor* next = new AdjustArgumentsVisitor(code);
  if (loaderVisitor) {
    next = new ClassLoaderVisitor(*next, model.version.major >= 50);
  }
  if (frameId_ != -1) {
    auto* locals = new RozLocalsVisitor(*next, code, frameId_, contextType_, contextHash_, methodKey());
    locals->useReferences(&profile_->references());
    next = locals;
  } else if (code.exceptionTable.size() > 0) {
    auto* shadow = new ShadowFrameVisitor(*next, code, profile_->threadRoute());
    shadow->useReferences(&profile_->references());
    next = shadow;
  }
  const bool route = profile_->threadRoute() && frameId_ == -1;
  if (link != nullptr) {
    link->next = next;
    next = features;
  } else if (RUD::CodeVisitor* given =
                 vm->getInstrumentationVisitor(*next, cls, profile_->loaderId(), className, *method_)) {
    next = given;
  }
  auto* throws = new AthrowVisitor(*next, route);
  throws->useReferences(&profile_->references());
  next = throws;
  if (profile_->throwableClass() && name == "<init>") {
    next = new ExceptionVisitor(*next, static_cast<long long>(Zor::VM::Instance::inst()->hash(className)),
                                false, AthrowVisitor::isProtected(className), route);
  }
  if (className == "java/lang/Thread") {
    if (name == "<init>") {
      next = new LiteModeStackAllocVisitor(*next);
    } else if (name == "dispatchUncaughtException" || name == "uncaughtException") {
      next = new ThreadUncaughtVisitor(*next);
    }
  }
  const bool ok = code.visit(*next, RUD::Code::Rewrite);
  next->release();
  if (ok) growLimits(code);
  return ok;
}
