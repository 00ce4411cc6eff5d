/*
 * Defines the tree that a parsed class file is stored in: pool entries share one base class,
 * attributes another, and ClassFile holds both beside the fields and methods. A pool entry is told
 * apart by its tag and then cast down. An attribute has no tag; its kind follows from the Utf8
 * entry its nameIndex refers to, or from its dynamic type. Counts are kept as read from the file
 * next to the vectors they describe.
 */
#pragma once

// The records of the read-only class parser: a plain tree of what a class
// file holds, every index kept raw, nothing resolved. Each record owns what
// it holds.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ConstantPoolElement {
 public:
  explicit ConstantPoolElement(uint8_t t) : tag(t) {}
  // Virtual because the pool owns its entries through pointers to this base.
  virtual ~ConstantPoolElement() = default;

  uint8_t tag;
};

// The text stays in the class file's modified UTF-8, undecoded. Comparing it with a std::string is
// therefore a comparison of bytes, which is exact for ASCII names such as "Code".
class ConstantUtf8 : public ConstantPoolElement {
 public:
  ConstantUtf8() : ConstantPoolElement(1) {}
  bool equals(const std::string& text) const {
    return text.size() == bytes.size() && text.compare(0, text.size(), bytes.data(), bytes.size()) == 0;
  }
  std::string toString() const { return std::string(bytes.begin(), bytes.end()); }

  uint16_t length = 0;
  std::vector<char> bytes;
};

class ConstantInteger : public ConstantPoolElement {
 public:
  ConstantInteger() : ConstantPoolElement(3) {}
  // The 32 bits as read; the Java int is their signed reading, so 0xFFFFFFFF stands for -1.
  uint32_t value = 0;
};

class ConstantFloat : public ConstantPoolElement {
 public:
  ConstantFloat() : ConstantPoolElement(4) {}
  uint32_t value = 0;  // the float's bit pattern
};

// The value is highBytes shifted left by 32, or'ed with lowBytes: high 1 and low 2 make
// 4294967298. Widen the high half to 64 bits before shifting. The entry takes two pool indices,
// and the second holds null.
class ConstantLong : public ConstantPoolElement {
 public:
  ConstantLong() : ConstantPoolElement(5) {}
  uint32_t highBytes = 0;
  uint32_t lowBytes = 0;
};

// The two halves form the bit pattern of a double, not a number to convert: high 0x3FF00000 and
// low 0 are 1.0. Like a Long it takes two pool indices.
class ConstantDouble : public ConstantPoolElement {
 public:
  ConstantDouble() : ConstantPoolElement(6) {}
  uint32_t highBytes = 0;
  uint32_t lowBytes = 0;
};

class ConstantClass : public ConstantPoolElement {
 public:
  ConstantClass() : ConstantPoolElement(7) {}
  // Refers to a Utf8 entry with the internal name, such as java/lang/String, or an array
  // descriptor such as [I.
  uint16_t nameIndex = 0;
};

class ConstantString : public ConstantPoolElement {
 public:
  ConstantString() : ConstantPoolElement(8) {}
  uint16_t stringIndex = 0;
};

// Fieldref, Methodref and InterfaceMethodref.
class ConstantMemberReference : public ConstantPoolElement {
 public:
  explicit ConstantMemberReference(uint8_t t) : ConstantPoolElement(t) {}
  uint16_t classIndex = 0;
  // Refers to a ConstantNameAndType entry, which holds the member's name and descriptor.
  uint16_t nameAndTypeIndex = 0;
};

class ConstantField : public ConstantMemberReference {
 public:
  ConstantField() : ConstantMemberReference(9) {}
};

class ConstantMethod : public ConstantMemberReference {
 public:
  ConstantMethod() : ConstantMemberReference(10) {}
};

class ConstantInterfaceMethod : public ConstantMemberReference {
 public:
  ConstantInterfaceMethod() : ConstantMemberReference(11) {}
};

class ConstantNameAndType : public ConstantPoolElement {
 public:
  ConstantNameAndType() : ConstantPoolElement(12) {}
  uint16_t nameIndex = 0;
  uint16_t descriptorIndex = 0;
};

class ConstantMethodType : public ConstantPoolElement {
 public:
  ConstantMethodType() : ConstantPoolElement(16) {}
  uint16_t descriptorIndex = 0;
};

// Dynamic and InvokeDynamic.
class ConstantDynamicReference : public ConstantPoolElement {
 public:
  explicit ConstantDynamicReference(uint8_t t) : ConstantPoolElement(t) {}
  // Not a pool index: it counts from 0 in the table of the class's BootstrapMethods attribute.
  uint16_t bootstrapMethodAttrIndex = 0;
  uint16_t nameAndTypeIndex = 0;
};

class ConstantDynamic : public ConstantDynamicReference {
 public:
  ConstantDynamic() : ConstantDynamicReference(17) {}
};

class ConstantInvokeDynamic : public ConstantDynamicReference {
 public:
  ConstantInvokeDynamic() : ConstantDynamicReference(18) {}
};

class ConstantModule : public ConstantPoolElement {
 public:
  ConstantModule() : ConstantPoolElement(19) {}
  uint16_t nameIndex = 0;
};

class ConstantPackage : public ConstantPoolElement {
 public:
  ConstantPackage() : ConstantPoolElement(20) {}
  uint16_t nameIndex = 0;
};

class ConstantMethodHandle : public ConstantPoolElement {
 public:
  ConstantMethodHandle() : ConstantPoolElement(15) {}
  // Decides what referenceIndex refers to: kinds 1 to 4 name a field, 5 to 9 a method or
  // constructor. It is stored unchecked.
  uint8_t referenceKind = 0;
  uint16_t referenceIndex = 0;
};

class Attribute;
// The array owns its attributes. A slot can be null, where the parser stepped over an attribute,
// so test each one before use.
typedef std::vector<std::unique_ptr<Attribute>> AttributeArray;

class Attribute {
 public:
  virtual ~Attribute() = default;

  uint16_t nameIndex = 0;
  // Counts the content alone, without the six bytes of name index and length before it.
  uint32_t length = 0;
};

// Covers code offsets from startPc up to but not including endPc. A catchType of 0 catches
// everything, as a finally block needs.
struct ExceptionTable {
  uint16_t startPc = 0;
  uint16_t endPc = 0;
  uint16_t handlerPc = 0;
  uint16_t catchType = 0;
};

class Code : public Attribute {
 public:
  uint16_t maxStack = 0;
  uint16_t maxLocals = 0;
  uint32_t codeLength = 0;
  std::vector<uint8_t> code;
  uint16_t exceptionTableLength = 0;
  std::vector<ExceptionTable> exceptionTable;
  uint16_t attributesCount = 0;
  AttributeArray attributes;
};

class ConstantValue : public Attribute {
 public:
  uint16_t constantValueIndex = 0;
};

class Exceptions : public Attribute {
 public:
  uint16_t numberOfExceptions = 0;
  std::vector<uint16_t> exceptionIndices;
};

// An outerClassInfoIndex of 0 means the class is not a member of another; an innerNameIndex of 0
// means it is anonymous.
struct InnerClass {
  uint16_t innerClassInfoIndex = 0;
  uint16_t outerClassInfoIndex = 0;
  uint16_t innerNameIndex = 0;
  uint16_t innerClassAccessFlags = 0;
};

class InnerClasses : public Attribute {
 public:
  uint16_t numberOfClasses = 0;
  std::vector<InnerClass> classes;
};

// Has no content: its presence is the information.
class Synthetic : public Attribute {};

class SourceFile : public Attribute {
 public:
  uint16_t sourceFileIndex = 0;
};

struct Line {
  uint16_t startPc = 0;
  uint16_t lineNumber = 0;
};

class LineNumberTable : public Attribute {
 public:
  uint16_t lineNumberTableLength = 0;
  std::vector<Line> lineNumbers;
};

// The variable is live from startPc for length bytes: 4 and 10 cover offsets 4 to 13. A long or
// double takes the slots index and index + 1.
struct LocalVariable {
  uint16_t startPc = 0;
  uint16_t length = 0;
  uint16_t nameIndex = 0;
  uint16_t descriptorIndex = 0;
  uint16_t index = 0;
};

class LocalVariableTable : public Attribute {
 public:
  uint16_t localVariableTableLength = 0;
  std::vector<LocalVariable> localVariables;
};

struct LocalVariableType {
  uint16_t startPc = 0;
  uint16_t length = 0;
  uint16_t nameIndex = 0;
  uint16_t signatureIndex = 0;
  uint16_t index = 0;
};

class LocalVariableTypeTable : public Attribute {
 public:
  uint16_t localVariableTypeTableLength = 0;
  std::vector<LocalVariableType> localVariableTypes;
};

class Deprecated : public Attribute {};

class EnclosingMethod : public Attribute {
 public:
  uint16_t classIndex = 0;
  // 0 when the class is not directly inside a method or constructor.
  uint16_t methodIndex = 0;
};

class Signature : public Attribute {
 public:
  uint16_t signatureIndex = 0;
};

class SourceDebugExtension : public Attribute {
 public:
  // Needs no count of its own, since it fills the whole attribute.
  std::vector<uint8_t> debugExtension;
};

// A field or a method: the two have the same shape.
class Member {
 public:
  uint16_t accessFlags = 0;
  uint16_t nameIndex = 0;
  uint16_t descriptorIndex = 0;
  uint16_t attributesCount = 0;
  AttributeArray attributes;
};

class Field : public Member {};
class Method : public Member {};

class ClassFile {
 public:
  // The entry of pool index k, or null when that position holds none (the
  // slot after a Long or Double, an unknown tag, an index out of range).
  const ConstantPoolElement* constant(uint32_t index) const {
    // Pool indices start at 1, so with 4 positions index 4 is still in range and reads position 3,
    // while index 0 gives null.
    return index >= 1 && index <= constantPool.size() ? constantPool[index - 1].get() : nullptr;
  }
  // The Utf8 entry at that index, or null.
  const ConstantUtf8* utf8(uint32_t index) const {
    const ConstantPoolElement* e = constant(index);
    // The tag is tested before the cast, because a static_cast checks nothing itself.
    return e != nullptr && e->tag == 1 ? static_cast<const ConstantUtf8*>(e) : nullptr;
  }

  uint16_t minorVersion = 0;
  uint16_t majorVersion = 0;
  // One more than the number of pool positions: a count of 5 means indices 1 to 4.
  uint16_t constantPoolCount = 0;
  std::vector<std::unique_ptr<ConstantPoolElement>> constantPool;  // pool index k at position k - 1
  uint16_t accessFlags = 0;
  uint16_t thisClass = 0;
  // 0 for java/lang/Object, which has no superclass.
  uint16_t superClass = 0;
  uint16_t interfacesCount = 0;
  std::vector<uint16_t> interfaces;
  uint16_t fieldsCount = 0;
  std::vector<std::unique_ptr<Field>> fields;
  uint16_t methodsCount = 0;
  std::vector<std::unique_ptr<Method>> methods;
  uint16_t attributesCount = 0;
  AttributeArray attributes;
};

// Attribute names the parser's users look for.
struct ClassConstants {
  static const std::string CODE;
  static const std::string CONST_VALUE;
  static const std::string EXCEPTIONS;
  static const std::string LINE_NUMBER_TABLE;
  static const std::string LOCAL_VAR_TABLE;
};
