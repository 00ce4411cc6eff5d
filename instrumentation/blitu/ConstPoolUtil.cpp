/*
 * Turns one constant-pool entry into text by switching on its tag and reading the entry as the
 * matching type. Numbers are printed, classes and strings give their text, and references are
 * joined from their parts with fixed separators. Nothing here reports an error: whatever has no
 * text comes back empty.
 */
#include "instrumentation/blitu/ConstPoolUtil.h"

#include <cstdio>

#include "classfile/ConstPool.h"
#include "classfile/ConstPoolElement.h"

namespace {

std::string fixed(double value) {
  // %f of a large double takes over 300 characters.
  char text[400];
  // Six decimals are kept, so small values can read alike: 1e-7 gives 0.000000, the same as zero.
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

std::string member(const RUD::ConstantMemberRef& m) {
  // For example, java/lang/String%length&()I.
  return std::string(m.className) + "%" + std::string(m.name) + "&" + std::string(m.descriptor);
}

}  // namespace

std::string ConstPoolUtil::readString(const RUD::ConstPool& pool, int index) {
  // The range is checked on the int, before the cast to 16 bits, which would turn 65536 into 0 and
  // read the wrong slot.
  if (index < 0 || static_cast<size_t>(index) >= pool.slotCount()) return std::string();
  const auto at = static_cast<RUD::u2>(index);
  switch (pool[at].tag) {
    case RUD::ConstantUtf8::TAG:
      return pool.get<RUD::ConstantUtf8>(at).text;
    case RUD::ConstantInteger::TAG:
      return std::to_string(pool.get<RUD::ConstantInteger>(at).value);
    case RUD::ConstantFloat::TAG:
      return fixed(pool.get<RUD::ConstantFloat>(at).value);
    case RUD::ConstantLong::TAG:
      return std::to_string(pool.get<RUD::ConstantLong>(at).value);
    case RUD::ConstantDouble::TAG:
      return fixed(pool.get<RUD::ConstantDouble>(at).value);
    case RUD::ConstantClass::TAG:
      return std::string(pool.get<RUD::ConstantClass>(at).text);
    case RUD::ConstantString::TAG:
      return std::string(pool.get<RUD::ConstantString>(at).text);
    case RUD::ConstantFieldRef::TAG:
      return member(pool.get<RUD::ConstantFieldRef>(at));
    case RUD::ConstantMethodRef::TAG:
      return member(pool.get<RUD::ConstantMethodRef>(at));
    case RUD::ConstantInterfaceMethodRef::TAG:
      return member(pool.get<RUD::ConstantInterfaceMethodRef>(at));
    case RUD::ConstantNameAndType::TAG: {
      const RUD::ConstantNameAndType& n = pool.get<RUD::ConstantNameAndType>(at);
      return std::string(n.name) + "&" + std::string(n.descriptor);
    }
    // The bootstrap method is left out, so two entries that differ only in it give the same text.
    case RUD::ConstantDynamic::TAG: {
      const RUD::ConstantDynamic& d = pool.get<RUD::ConstantDynamic>(at);
      return std::string(d.name) + "&" + std::string(d.descriptor);
    }
    case RUD::ConstantInvokeDynamic::TAG: {
      const RUD::ConstantInvokeDynamic& d = pool.get<RUD::ConstantInvokeDynamic>(at);
      return std::string(d.name) + "&" + std::string(d.descriptor);
    }
    case RUD::ConstantModule::TAG:
      return std::string(pool.get<RUD::ConstantModule>(at).text);
    case RUD::ConstantPackage::TAG:
      return std::string(pool.get<RUD::ConstantPackage>(at).text);
    // Method handles and method types end here. A caller can't tell this result from an empty Utf8
    // entry or an index out of range.
    default:
      return std::string();
  }
}
