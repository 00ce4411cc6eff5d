// A method's exception table, read from HotSpot's method metadata through
// the offsets that the VMStructs tables give. Every read is checked against
// the bounds of the ConstMethod block, and the entries are copied out, so a
// later redefinition or unload cannot leave the table pointing at freed
// metadata.

#include "jvm/Method.h"

#include "jvm/Loader.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/Chassis.h"
#include "jvm/hotspot/HotSpotNames.h"
#include "jvm/hotspot/VmStorage.h"

#include <cstring>
#include <new>

namespace Zor {

long long Method::constMethodPtrFieldOffset = -1;
long long Method::exceptionTableFieldOffset = -1;
long long Method::emptyIntArrayOffset = -1;
long long Method::constMethodSizeFieldOffset = -1;
long long Method::constMethodFlagsFieldOffset = -1;
int Method::constMethodFlagsFieldSize = -1;
int Method::constMethodHeaderSize = -1;
int Method::enumHAS_EXCEPTION_TABLE = -1;
int Method::enumHAS_CHECKED_EXCEPTIONS = -1;
int Method::enumHAS_METHOD_PARAMS = -1;
int Method::enumHAS_METHOD_ANNOTATIONS = -1;
int Method::enumHAS_PARAM_ANNOTATIONS = -1;
int Method::enumHAS_DEFAULT_ANNOTATIONS = -1;
int Method::enumHAS_TYPE_ANNOTATIONS = -1;
int Method::enumHAS_GENERIC_SIGNATURE = -1;

namespace {

// The largest ConstMethod block believed: 64 KiB of code plus tables of at
// most 65,535 entries each stay well below it.
constexpr long long kMaxConstMethodBytes = 16ll << 20;

int flagValue(const VM::Chassis& chassis, const VM::HotSpotNames::FlagName& names) {
  VM::IntEntry entry = chassis.firstConstInt(names);
  return entry.valid() ? entry.value() : -1;
}

uint16_t readU2(uintptr_t address) {
  uint16_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

bool has(int flags, int mask) {
  return mask > 0 && (flags & mask) != 0;
}

}  // namespace

bool Method::initialize() {
  const VM::Chassis& own = VM::Instance::inst()->chassis();
  if (own.initialized()) return initialize(own);
  // The tables are read while the library loads; a copy of the layer that
  // was loaded before the JVM library reads them now.
  static const VM::Chassis* late = new VM::Chassis();
  return initialize(*late);
}

bool Method::initialize(const VM::Chassis& chassis) {
  namespace names = VM::HotSpotNames;
  _initialized = false;
  VM::FieldEntry constMethod = chassis.firstField(names::kConstMethod);
  if (!constMethod.valid()) return false;
  bool oldLayout = std::strcmp(constMethod.className(), "methodOopDesc") == 0;
  const char* cmType = oldLayout ? "constMethodOopDesc" : "ConstMethod";
  constMethodPtrFieldOffset = constMethod.offset();
  constMethodHeaderSize = chassis.typeSize(cmType, -1);

  VM::FieldEntry table = chassis.field(cmType, "_exception_table");
  if (table.valid()) {
    exceptionTableFieldOffset = table.offset();
    VM::FieldEntry empty = chassis.field("Universe", "_the_empty_int_array");
    if (empty.valid()) {
      emptyIntArrayOffset = empty.offset();
      _initialized = true;
    }
  }

  VM::FieldEntry size = chassis.firstField(names::kConstMethodSize);
  VM::FieldEntry flags = chassis.firstField(names::kConstMethodFlags);
  if (!size.valid() || !flags.valid()) return _initialized;
  constMethodSizeFieldOffset = size.offset();
  constMethodFlagsFieldOffset = flags.offset();
  // JDK 25 keeps the flags in a 32-bit word ("u4"); reading one byte of it
  // would lose the annotation bits that place the table.
  int width = chassis.typeSize(flags.typeName(), -1);
  constMethodFlagsFieldSize = (width == 1 || width == 2 || width == 4) ? width : 1;

  enumHAS_EXCEPTION_TABLE = flagValue(chassis, names::kHasExceptionTable);
  enumHAS_CHECKED_EXCEPTIONS = flagValue(chassis, names::kHasCheckedExceptions);
  if (enumHAS_EXCEPTION_TABLE == -1 || enumHAS_CHECKED_EXCEPTIONS == -1) return _initialized;
  enumHAS_METHOD_PARAMS = flagValue(chassis, names::kHasMethodParameters);
  if (enumHAS_METHOD_PARAMS == -1) {
    _initialized = true;
    return true;
  }
  enumHAS_METHOD_ANNOTATIONS = flagValue(chassis, names::kHasMethodAnnotations);
  enumHAS_PARAM_ANNOTATIONS = flagValue(chassis, names::kHasParameterAnnotations);
  enumHAS_DEFAULT_ANNOTATIONS = flagValue(chassis, names::kHasDefaultAnnotations);
  enumHAS_TYPE_ANNOTATIONS = flagValue(chassis, names::kHasTypeAnnotations);
  enumHAS_GENERIC_SIGNATURE = flagValue(chassis, names::kHasGenericSignature);
  if (enumHAS_METHOD_ANNOTATIONS == -1 || enumHAS_PARAM_ANNOTATIONS == -1 ||
      enumHAS_DEFAULT_ANNOTATIONS == -1 || enumHAS_TYPE_ANNOTATIONS == -1 ||
      enumHAS_GENERIC_SIGNATURE == -1) {
    return _initialized;
  }
  _initialized = true;
  return true;
}

void Method::purge(Method*, long long* entries, int) {
  delete[] entries;
}

void Method::createAt(Method* owner, void* place, int, long long* entry) {
  new (place) ExceptionHandler(owner != nullptr ? owner->ctx_ : nullptr, entry);
}

Method::ExceptionTable& Method::exHandlers() {
  if ((flags_ & kExTableTried) == 0) {
    flags_ |= kExTableTried;
    int count = 0;
    long long* entries = _initialized ? readExceptionTable(id_, &count) : nullptr;
    if (entries != nullptr) {
      exTable_.reset(new (std::nothrow) ExceptionTable(entries, count, this));
      if (exTable_ == nullptr)
        delete[] entries;
      else
        flags_ |= kExTableValid;
    }
  }
  return (flags_ & kExTableValid) != 0 ? *exTable_ : ExceptionTable::invalid;
}

long long* Method::readExceptionTable(jmethodID id, int* count) {
  // Tables kept as a Java int array (before JDK 8) are not read: the array
  // is a heap object, and raw heap reads are never made from native code.
  if (exceptionTableFieldOffset != -1 || constMethodSizeFieldOffset < 0 || constMethodFlagsFieldOffset < 0)
    return nullptr;
  uintptr_t method = reinterpret_cast<uintptr_t>(VmStorage::methodAddress(id));
  if (method == 0 || constMethodPtrFieldOffset < 0) return nullptr;
  uintptr_t cm = 0;
  std::memcpy(&cm, reinterpret_cast<const void*>(method + constMethodPtrFieldOffset), sizeof cm);
  if (cm < 4096 || (cm & 7) != 0) return nullptr;
  int32_t words = 0;
  std::memcpy(&words, reinterpret_cast<const void*>(cm + constMethodSizeFieldOffset), sizeof words);
  long long bytes = static_cast<long long>(words) * 8;
  long long header = constMethodHeaderSize > 0 ? constMethodHeaderSize : 0;
  if (bytes <= header || bytes > kMaxConstMethodBytes) return nullptr;

  int flags = 0;
  uintptr_t at = cm + constMethodFlagsFieldOffset;
  switch (constMethodFlagsFieldSize) {
    case 1:
      flags = *reinterpret_cast<const int8_t*>(at);
      break;
    case 2:
      flags = readU2(at);
      break;
    case 4:
      std::memcpy(&flags, reinterpret_cast<const void*>(at), sizeof flags);
      break;
    default:
      flags = 0;
  }
  if (!has(flags, enumHAS_EXCEPTION_TABLE)) return nullptr;

  const uintptr_t low = cm + header;
  uintptr_t p = cm + bytes - 2;
  // Each step back must stay inside the block, after its header.
  auto back = [&](long long by) {
    if (by < 0 || p < low + by) return false;
    p -= by;
    return true;
  };
  uint16_t n = 0;
  if (enumHAS_METHOD_PARAMS == -1) {
    n = readU2(p);
  } else {
    int annotations = has(flags, enumHAS_METHOD_ANNOTATIONS) + has(flags, enumHAS_PARAM_ANNOTATIONS) +
                      has(flags, enumHAS_TYPE_ANNOTATIONS) + has(flags, enumHAS_DEFAULT_ANNOTATIONS);
    if (!back(8ll * annotations)) return nullptr;
    if (has(flags, enumHAS_GENERIC_SIGNATURE) && !back(2)) return nullptr;
    n = readU2(p);
    if (has(flags, enumHAS_METHOD_PARAMS)) {
      if (!back(n * 4ll + 2)) return nullptr;
      n = readU2(p);
    }
  }
  if (has(flags, enumHAS_CHECKED_EXCEPTIONS)) {
    if (!back(n * 2ll + 2)) return nullptr;
    n = readU2(p);
  }
  if (n == 0 || p < low + n * 8ll) return nullptr;
  auto* copy = new (std::nothrow) long long[n];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, reinterpret_cast<const void*>(p - n * 8ll), n * 8ll);
  *count = n;
  return copy;
}

}  // namespace Zor
