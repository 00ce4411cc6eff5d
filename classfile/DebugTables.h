#pragma once

#include <string>
#include <string_view>

#include "classfile/Array.h"
#include "classfile/Attribute.h"
#include "classfile/JavaTypes.h"
#include "classfile/LabeledTableAttribute.h"

namespace RUD {

// Line numbers and local variables of a Code attribute, with labels in place
// of offsets: they follow their instructions when code is inserted or removed.
class LineNumber {
 public:
  LineNumber() = default;
  explicit LineNumber(LabelsMapper* m) : mapper(m) {}
  LineNumber(LabelsMapper* m, u2 line);

  static LineNumber Invalid;

  LabelId start;
  u2 line = 0;
  LabelsMapper* mapper = nullptr;
};

// LocalVariable and LocalVariableType differ only in what their second text is.
class LocalVariableBase {
 public:
  LabelId start;
  LabelId end;
  // The texts are views of the pool's Utf8 entries (valid as long as the
  // pool): a method's table names every local, and copying each cost an
  // allocation at every visit.
  std::string_view name;
  u2 index = 0;
  LabelsMapper* mapper = nullptr;
  u2 nameIndex = 0;

  void read(ClassBytesStream& s, std::string_view& text, u2& textIndex);
  void write(ClassBytesStream& s, u2 textIndex) const;

 protected:
  LocalVariableBase() = default;
  explicit LocalVariableBase(LabelsMapper* m) : mapper(m) {}
  LocalVariableBase(LabelsMapper* m, u2 slot);
  // Adds the name and the text to the pool (in that order) and views them there.
  void addNames(const std::string& n, const std::string& text, std::string_view& textView, u2& textIndex,
                const char* lead);
};

class LocalVariable : public LocalVariableBase {
 public:
  LocalVariable() = default;
  explicit LocalVariable(LabelsMapper* m) : LocalVariableBase(m) {}
  LocalVariable(LabelsMapper* m, u2 index, const std::string& name, const std::string& descriptor);

  static LocalVariable Invalid;

  std::string_view descriptor;
  u2 descriptorIndex = 0;
};

class LocalVariableType : public LocalVariableBase {
 public:
  LocalVariableType() = default;
  explicit LocalVariableType(LabelsMapper* m) : LocalVariableBase(m) {}
  LocalVariableType(LabelsMapper* m, u2 index, const std::string& name, const std::string& signature);

  static LocalVariableType Invalid;

  std::string_view signature;
  u2 signatureIndex = 0;
};

ClassBytesStream& operator>>(ClassBytesStream& s, LineNumber& e);
ClassBytesStream& operator<<(ClassBytesStream& s, const LineNumber& e);
ClassBytesStream& operator>>(ClassBytesStream& s, LocalVariable& e);
ClassBytesStream& operator<<(ClassBytesStream& s, const LocalVariable& e);
ClassBytesStream& operator>>(ClassBytesStream& s, LocalVariableType& e);
ClassBytesStream& operator<<(ClassBytesStream& s, const LocalVariableType& e);

template <>
class TypedAttribute<Array<LineNumber>> : public LabeledTableAttribute<LineNumber> {
  using LabeledTableAttribute::LabeledTableAttribute;
};
template <>
class TypedAttribute<Array<LocalVariable>> : public LabeledTableAttribute<LocalVariable> {
  using LabeledTableAttribute::LabeledTableAttribute;
};
template <>
class TypedAttribute<Array<LocalVariableType>> : public LabeledTableAttribute<LocalVariableType> {
  using LabeledTableAttribute::LabeledTableAttribute;
};

}  // namespace RUD
