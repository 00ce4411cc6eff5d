/*
 * Turns the bytes gathered in memory into a ClassFile tree, reading front to back in the order of
 * the format. The pool comes before everything else because attributes are recognised by the names
 * it holds. Reads past the end do not fail at once: they yield 0xFF bytes and set ended, which the
 * loops test before they go on. A refusal sets ended too, but with a message in error, and that is
 * how parse() tells it from a truncated file. Attributes that are unknown or do not fit their
 * length are stepped over and leave a null slot.
 */
#include "classfile/ClassParser.h"

#include <iterator>
#include <memory>

const std::string ClassConstants::CODE = "Code";
const std::string ClassConstants::CONST_VALUE = "ConstantValue";
const std::string ClassConstants::EXCEPTIONS = "Exceptions";
const std::string ClassConstants::LINE_NUMBER_TABLE = "LineNumberTable";
const std::string ClassConstants::LOCAL_VAR_TABLE = "LocalVariableTable";

namespace {

enum class AttributeKind {
  Unknown,
  Code,
  ConstantValue,
  Exceptions,
  InnerClasses,
  Synthetic,
  SourceFile,
  LineNumberTable,
  LocalVariableTable,
  LocalVariableTypeTable,
  Deprecated,
  EnclosingMethod,
  Signature,
  SourceDebugExtension
};

AttributeKind kindOf(const ConstantUtf8* name) {
  // A name index that leads to no Utf8 entry makes the attribute unknown, so it is stepped over by
  // its length instead of failing the parse.
  if (name == nullptr) {
    return AttributeKind::Unknown;
  }
  static const struct {
    const char* text;
    AttributeKind kind;
  } names[] = {
      {"Code", AttributeKind::Code},
      {"ConstantValue", AttributeKind::ConstantValue},
      {"Exceptions", AttributeKind::Exceptions},
      {"InnerClasses", AttributeKind::InnerClasses},
      {"Synthetic", AttributeKind::Synthetic},
      {"SourceFile", AttributeKind::SourceFile},
      {"LineNumberTable", AttributeKind::LineNumberTable},
      {"LocalVariableTable", AttributeKind::LocalVariableTable},
      {"LocalVariableTypeTable", AttributeKind::LocalVariableTypeTable},
      {"Deprecated", AttributeKind::Deprecated},
      {"EnclosingMethod", AttributeKind::EnclosingMethod},
      {"Signature", AttributeKind::Signature},
      {"SourceDebugExtension", AttributeKind::SourceDebugExtension},
  };
  for (const auto& n : names) {
    if (name->equals(n.text)) {
      return n.kind;
    }
  }
  return AttributeKind::Unknown;
}

}  // namespace

ClassParser::~ClassParser() {
  if (fileStream.is_open()) {
    fileStream.close();
  }
}

// ---- input ----

void ClassParser::appendInput(const unsigned char* bytes, size_t length) {
  // Input accumulates: new bytes go behind those already held, and ended is lifted because there
  // is something to read again. A null or empty piece changes nothing.
  if (bytes != nullptr && length > 0) {
    memory.insert(memory.end(), bytes, bytes + length);
    ended = false;
  }
}

uint8_t ClassParser::read() {
  // Past the end the byte stays 0xFF and, the input being exhausted, is
  // not counted: the counter always tells how much input was consumed.
  uint8_t b = 0xFF;
  if (readPosition < memory.size()) {
    ++counter;
    b = memory[readPosition++];
  } else {
    ended = true;
  }
  return b;
}

uint8_t ClassParser::readByte() {
  return read();
}

uint16_t ClassParser::readShort() {
  // The high byte is taken in a statement of its own because C++ does not fix which operand of |
  // is evaluated first. Bytes 0x12 and 0x34 give 0x1234.
  uint16_t high = read();
  return static_cast<uint16_t>((high << 8) | read());
}

uint32_t ClassParser::readInt() {
  // Read first for the same reason as in readShort. It is 32 bits wide so that the shift by 16
  // keeps the upper half.
  uint32_t high = readShort();
  return (high << 16) | readShort();
}

// Runs of bytes are taken at once, never beyond the input: a length read from
// a damaged file must not make the parser allocate or step through gigabytes.
void ClassParser::readBytes(uint32_t length, std::vector<uint8_t>& out) {
  // readPosition never passes memory.size(), so this cannot wrap. With 30 bytes left and a length
  // of 100, out gets 30 bytes, the position moves to the end and ended is set.
  size_t available = memory.size() - readPosition;
  size_t n = length <= available ? length : available;
  out.assign(memory.begin() + static_cast<std::ptrdiff_t>(readPosition),
             memory.begin() + static_cast<std::ptrdiff_t>(readPosition + n));
  readPosition += n;
  counter += static_cast<int32_t>(n);
  if (n < length) {
    ended = true;
  }
}

// Moves and counts as readBytes does, without copying.
void ClassParser::skip(uint32_t length) {
  size_t available = memory.size() - readPosition;
  size_t n = length <= available ? length : available;
  readPosition += n;
  counter += static_cast<int32_t>(n);
  if (n < length) {
    ended = true;
  }
}

void ClassParser::refuse(const std::string& message) {
  // The first message stays, since later ones would only follow from it.
  if (error.empty()) {
    error = message;
  }
  // Stops the loops and makes parseFile return null, just as running out of input does.
  ended = true;
}

// ---- entry points ----

ClassFile* ClassParser::parse(const std::string& path) {
  counter = 0;
  if (fileStream.is_open()) {
    fileStream.close();
  }
  fileStream.open(path, std::ios::in | std::ios::binary);
  if (!fileStream.is_open()) {
    error = "Cannot open " + path + ".";
    return nullptr;
  }
  // The extra parentheses around the first argument keep this from being read as the declaration
  // of a function.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(fileStream)), std::istreambuf_iterator<char>());
  fileStream.close();
  appendInput(bytes.data(), bytes.size());
  return parse();
}

ClassFile* ClassParser::parse(const unsigned char* bytes, size_t length) {
  appendInput(bytes, length);
  // Reading starts at the front of memory, so pieces given to appendInput earlier are parsed ahead
  // of these bytes.
  readPosition = 0;
  ended = false;
  return parse();
}

ClassFile* ClassParser::parse() {
  // Must come before parseFile: parseAttributeTable takes a non-empty error as a refusal made
  // during this run.
  error.clear();
  ClassFile* file = parseFile();
  // Null without a message means the input ran out; refusals have set their own.
  if (file == nullptr && error.empty()) {
    error = "Truncated class file: it ends at offset " + std::to_string(readPosition) + ".";
  }
  return file;
}

// The caller owns the result. It is null when the input was cut or refused; no partly filled tree
// is returned for those.
ClassFile* ClassParser::parseFile() {
  if (readInt() != 0xCAFEBABE || ended) {
    // Input shorter than four bytes is padded with 0xFF and fails the comparison as well. It is
    // left without a message here, so parse() reports it as truncated.
    if (!ended) {
      error = "Not a class file: no magic number.";
    }
    return nullptr;
  }
  // Held by a unique_ptr so that the returns of null below also free what was read so far.
  std::unique_ptr<ClassFile> file(new ClassFile());
  file->minorVersion = readShort();
  file->majorVersion = readShort();
  parseConstantPool(file.get());
  if (!ended) {
    file->accessFlags = readShort();
    file->thisClass = readShort();
    file->superClass = readShort();
    parseInterfaces(file.get());
  }
  if (!ended && !parseFields(file.get())) {
    // When parseFields returns false on intact input, the file is handed back as it stands:
    // methods and class attributes are not read, and the check for extra bytes is not made.
    return ended ? nullptr : file.release();
  }
  if (!ended) {
    parseMethods(file.get());
  }
  if (!ended) {
    file->attributesCount = readShort();
    parseAttributes(file.get(), file->attributes, file->attributesCount);
  }
  // The JVM refuses a class file with bytes after its last attribute.
  if (!ended && readPosition != memory.size()) {
    refuse("Extra bytes at the end of class file: " + std::to_string(memory.size() - readPosition) +
           " after offset " + std::to_string(readPosition) + ".");
  }
  return ended ? nullptr : file.release();
}

// ---- parts ----

void ClassParser::parseConstantPool(ClassFile* file) {
  // Called while the read position is still at the pool count.
  markConstantPoolSize(file);
  // If the answer is no, the count already in the record is used and no bytes are taken for it.
  if (shouldReadConstantPoolSize(file)) {
    file->constantPoolCount = readShort();
    if (!ended && file->constantPoolCount == 0) {
      refuse("Illegal constant pool size 0.");
    }
  }
  const uint16_t count = file->constantPoolCount;
  file->constantPool.clear();
  // A count of 5 makes 4 positions and a count of 1 makes none. Testing for 2 or more keeps a
  // count of 0 from wrapping around in the subtraction. Positions that get no entry stay null.
  file->constantPool.resize(count >= 2 ? count - 1u : 0u);
  for (size_t p = 0; p + 1 < count && !ended; ++p) {
    bool large = false;
    const uint8_t tag = read();
    ConstantPoolElement* entry = readConstant(tag, &large);
    // Tested before the null check: past the end the tag reads as 0xFF, and a truncated file would
    // otherwise be reported as having an unknown tag 255. An entry cut in the middle holds padding
    // and is dropped.
    if (ended) {
      delete entry;
      break;
    }
    // readConstant takes no bytes for a tag it does not know, so the offset of the tag is
    // readPosition - 1.
    if (entry == nullptr) {
      // Nothing after an unknown tag can be read as the JVM would.
      refuse("Unknown constant pool tag " + std::to_string(tag) + " at entry " + std::to_string(p + 1) +
             ", offset " + std::to_string(readPosition - 1) + ".");
      break;
    }
    file->constantPool[p].reset(entry);
    // With a Long at index 3, p is 2; this step and the loop's own take it to 4, so the next entry
    // is index 5 and index 4 stays null.
    if (large) {
      ++p;  // the position after a Long or Double holds no entry
    }
  }
  // Called after a cut or refused pool as well, when later positions may be null.
  constantPoolRead(file);
}

// Reads the content after the tag and returns a new entry that the caller owns, or null for an
// unknown tag. It does not check for the end of input, so an entry may hold padding until the
// caller has tested ended. large is only ever set to true here; the caller starts it at false.
ConstantPoolElement* ClassParser::readConstant(uint8_t tag, bool* large) {
  switch (tag) {
    case 1: {
      auto* e = new ConstantUtf8();
      e->length = readShort();
      std::vector<uint8_t> bytes;
      readBytes(e->length, bytes);
      e->bytes.assign(bytes.begin(), bytes.end());
      return e;
    }
    case 3: {
      auto* e = new ConstantInteger();
      e->value = readInt();
      return e;
    }
    case 4: {
      auto* e = new ConstantFloat();
      e->value = readInt();
      return e;
    }
    case 5: {
      auto* e = new ConstantLong();
      e->highBytes = readInt();
      e->lowBytes = readInt();
      *large = true;
      return e;
    }
    case 6: {
      auto* e = new ConstantDouble();
      e->highBytes = readInt();
      e->lowBytes = readInt();
      *large = true;
      return e;
    }
    case 7: {
      auto* e = new ConstantClass();
      e->nameIndex = readShort();
      return e;
    }
    case 8: {
      auto* e = new ConstantString();
      e->stringIndex = readShort();
      return e;
    }
    case 9:
    case 10:
    case 11: {
      // The three kinds share one layout and differ in type and tag. The casts give the branches
      // of the conditional a common type.
      ConstantMemberReference* e = tag == 9    ? static_cast<ConstantMemberReference*>(new ConstantField())
                                   : tag == 10 ? static_cast<ConstantMemberReference*>(new ConstantMethod())
                                               : new ConstantInterfaceMethod();
      e->classIndex = readShort();
      e->nameAndTypeIndex = readShort();
      return e;
    }
    case 12: {
      auto* e = new ConstantNameAndType();
      e->nameIndex = readShort();
      e->descriptorIndex = readShort();
      return e;
    }
    case 15: {
      auto* e = new ConstantMethodHandle();
      // One byte, unlike the two-byte indices of the other entries.
      e->referenceKind = read();
      e->referenceIndex = readShort();
      return e;
    }
    case 16: {
      auto* e = new ConstantMethodType();
      e->descriptorIndex = readShort();
      return e;
    }
    case 17:
    case 18: {
      ConstantDynamicReference* e = tag == 17 ? static_cast<ConstantDynamicReference*>(new ConstantDynamic())
                                              : new ConstantInvokeDynamic();
      e->bootstrapMethodAttrIndex = readShort();
      e->nameAndTypeIndex = readShort();
      return e;
    }
    case 19: {
      auto* e = new ConstantModule();
      e->nameIndex = readShort();
      return e;
    }
    case 20: {
      auto* e = new ConstantPackage();
      e->nameIndex = readShort();
      return e;
    }
    default:
      return nullptr;
  }
}

void ClassParser::parseInterfaces(ClassFile* file) {
  file->interfacesCount = readShort();
  file->interfaces.clear();
  // A count read past the end is 0xFFFF; testing ended keeps the loop from running on it.
  for (uint16_t i = 0; i < file->interfacesCount && !ended; ++i) {
    file->interfaces.push_back(readShort());
  }
}

bool ClassParser::parseFields(ClassFile* file) {
  // Called with the read position at the field count, before it is taken.
  markFieldsSize(file);
  file->fieldsCount = readShort();
  file->fields.clear();
  for (uint16_t i = 0; i < file->fieldsCount && !ended; ++i) {
    std::unique_ptr<Field> f(new Field());
    f->accessFlags = readShort();
    f->nameIndex = readShort();
    f->descriptorIndex = readShort();
    // Keeps a field made of padding from reaching fieldRead.
    if (ended) {
      break;
    }
    // Called before the field's attributes are read, so they are not available yet.
    fieldRead(f->nameIndex, f->descriptorIndex);
    f->attributesCount = readShort();
    parseAttributes(file, f->attributes, f->attributesCount);
    file->fields.push_back(std::move(f));
  }
  // The result tells parseFile whether to go on to the methods. It is asked even when the input
  // ended, which parseFile tests for itself.
  return fieldsRead(file);
}

void ClassParser::parseMethods(ClassFile* file) {
  file->methodsCount = readShort();
  file->methods.clear();
  // Sized ahead because parseMethod stores by position. At the end of input the count is only
  // padding, and no slots are made for it.
  file->methods.resize(ended ? 0 : file->methodsCount);
  for (int i = 0; i < file->methodsCount && !ended; ++i) {
    parseMethod(file, i);
  }
}

void ClassParser::parseMethod(ClassFile* file, int position) {
  std::unique_ptr<Method> m(new Method());
  m->accessFlags = readShort();
  m->nameIndex = readShort();
  m->descriptorIndex = readShort();
  m->attributesCount = readShort();
  // The true marks these as a method's own attributes, the one place where a Code attribute that
  // disagrees with its length is refused.
  parseAttributeTable(file, m->attributes, m->attributesCount, true);
  if (position >= 0 && static_cast<size_t>(position) < file->methods.size()) {
    file->methods[static_cast<size_t>(position)] = std::move(m);
  }
}

void ClassParser::parseAttributes(ClassFile* file, AttributeArray& attributes, uint16_t count) {
  parseAttributeTable(file, attributes, count, false);
}

void ClassParser::parseAttributeTable(ClassFile* file, AttributeArray& attributes, uint16_t count,
                                      bool ofMethod) {
  attributes.clear();
  // Slots start as null and keep the file's order, so slot i belongs to the i-th attribute even
  // when others were stepped over.
  attributes.resize(count);
  for (uint16_t i = 0; i < count && !ended; ++i) {
    uint16_t nameIndex = readShort();
    uint32_t length = readInt();
    if (ended) {
      break;
    }
    // An attribute longer than the rest of the file is a cut file.
    const size_t start = readPosition;
    // Compared by subtraction, so no sum can overflow. The skip then runs to the end of the input
    // and sets ended, which ends the parse as truncated.
    if (length > memory.size() - start) {
      skip(length);
      break;
    }
    // Kept with start so that an attribute can be rewound and stepped over without counting its
    // bytes twice.
    const int32_t counted = counter;
    const ConstantUtf8* name = file->utf8(nameIndex);
    Attribute* a = readAttribute(file, name, length);
    // A refusal is final and must not be undone by the clearing of ended below.
    if (!error.empty()) {
      delete a;
      break;
    }
    const size_t end = start + length;
    // Catches content that ran out of input or stopped short of or beyond its length. A
    // LineNumberTable of length 6 that claims 2 lines takes 2 + 2 * 4 = 10 bytes, four too many,
    // and is dropped.
    if (a != nullptr && (ended || readPosition != end)) {
      delete a;
      a = nullptr;
      // The JVM refuses a method's Code attribute whose content disagrees
      // with its length, as the full reader does. Any other is taken by its
      // length alone, which the full reader keeps as it was read: so is a
      // Code attribute of a field, of the class or inside a Code attribute,
      // which the JVM skips as one it does not expect there.
      if (ofMethod && kindOf(name) == AttributeKind::Code) {
        refuse("Code attribute of " + std::to_string(length) + " bytes at offset " + std::to_string(start) +
               " disagrees with its content.");
        break;
      }
      // The declared length was found to fit the input, so only this attribute's content ran out
      // and what follows it can still be read.
      ended = false;
    }
    // Unknown and dropped attributes meet here. Going back to start and skipping the declared
    // length puts the next read on the next attribute, wherever the content left off.
    if (a == nullptr) {
      readPosition = start;
      counter = counted;
      skip(length);
      continue;
    }
    a->nameIndex = nameIndex;
    a->length = length;
    attributes[i].reset(a);
  }
}

namespace {
template <typename T, typename F>
void readEntries(ClassParser& p, uint16_t count, std::vector<T>& out, F readOne) {
  out.clear();
  // out grows only with entries really read, so a count of 65535 in a short file costs no memory
  // for missing ones.
  for (uint16_t i = 0; i < count && !p.inputEnded(); ++i) {
    T e;
    readOne(e);
    // An entry cut off by the end of input holds padding and is left out.
    if (!p.inputEnded()) {
      out.push_back(e);
    }
  }
}
}  // namespace

// Returns a new attribute that the caller owns, or null without reading anything for an unknown
// kind. Except for SourceDebugExtension it follows the counts in the content and ignores length;
// parseAttributeTable compares the two afterwards, and also fills in nameIndex and length.
Attribute* ClassParser::readAttribute(ClassFile* file, const ConstantUtf8* name, uint32_t length) {
  switch (kindOf(name)) {
    case AttributeKind::Code: {
      auto* a = new Code();
      a->maxStack = readShort();
      a->maxLocals = readShort();
      a->codeLength = readInt();
      // Bounded by the end of the input, not of the attribute, so a codeLength that is too large
      // can run into what follows. The comparison in parseAttributeTable then catches it.
      readBytes(a->codeLength, a->code);
      a->exceptionTableLength = readShort();
      readEntries(*this, a->exceptionTableLength, a->exceptionTable, [this](ExceptionTable& e) {
        e.startPc = readShort();
        e.endPc = readShort();
        e.handlerPc = readShort();
        e.catchType = readShort();
      });
      // Once the input has ended the count would be padding, and the table would be sized for
      // 65535 attributes.
      if (!ended) {
        a->attributesCount = readShort();
        // Recurses into parseAttributeTable, so nested attributes are rewound and stepped over in
        // the same way before the outer length is compared.
        parseAttributes(file, a->attributes, a->attributesCount);
      }
      return a;
    }
    case AttributeKind::ConstantValue: {
      auto* a = new ConstantValue();
      a->constantValueIndex = readShort();
      return a;
    }
    case AttributeKind::Exceptions: {
      auto* a = new Exceptions();
      a->numberOfExceptions = readShort();
      readEntries(*this, a->numberOfExceptions, a->exceptionIndices,
                  [this](uint16_t& e) { e = readShort(); });
      return a;
    }
    case AttributeKind::InnerClasses: {
      auto* a = new InnerClasses();
      a->numberOfClasses = readShort();
      // Each entry takes 8 bytes, so 3 classes agree with an attribute length of 2 + 3 * 8 = 26.
      readEntries(*this, a->numberOfClasses, a->classes, [this](InnerClass& e) {
        e.innerClassInfoIndex = readShort();
        e.outerClassInfoIndex = readShort();
        e.innerNameIndex = readShort();
        e.innerClassAccessFlags = readShort();
      });
      return a;
    }
    case AttributeKind::Synthetic:
      // Takes no bytes, so a length other than 0 makes parseAttributeTable drop it and leave the
      // slot null.
      return new Synthetic();
    case AttributeKind::SourceFile: {
      auto* a = new SourceFile();
      a->sourceFileIndex = readShort();
      return a;
    }
    case AttributeKind::LineNumberTable: {
      auto* a = new LineNumberTable();
      a->lineNumberTableLength = readShort();
      readEntries(*this, a->lineNumberTableLength, a->lineNumbers, [this](Line& e) {
        e.startPc = readShort();
        e.lineNumber = readShort();
      });
      return a;
    }
    case AttributeKind::LocalVariableTable: {
      auto* a = new LocalVariableTable();
      a->localVariableTableLength = readShort();
      // Each entry takes 10 bytes, so 2 variables agree with a length of 22.
      readEntries(*this, a->localVariableTableLength, a->localVariables, [this](LocalVariable& e) {
        e.startPc = readShort();
        e.length = readShort();
        e.nameIndex = readShort();
        e.descriptorIndex = readShort();
        e.index = readShort();
      });
      return a;
    }
    case AttributeKind::LocalVariableTypeTable: {
      auto* a = new LocalVariableTypeTable();
      a->localVariableTypeTableLength = readShort();
      readEntries(*this, a->localVariableTypeTableLength, a->localVariableTypes,
                  [this](LocalVariableType& e) {
                    e.startPc = readShort();
                    e.length = readShort();
                    e.nameIndex = readShort();
                    e.signatureIndex = readShort();
                    e.index = readShort();
                  });
      return a;
    }
    case AttributeKind::Deprecated:
      return new Deprecated();
    case AttributeKind::EnclosingMethod: {
      auto* a = new EnclosingMethod();
      a->classIndex = readShort();
      a->methodIndex = readShort();
      return a;
    }
    case AttributeKind::Signature: {
      auto* a = new Signature();
      a->signatureIndex = readShort();
      return a;
    }
    case AttributeKind::SourceDebugExtension: {
      auto* a = new SourceDebugExtension();
      // The content has no count, so the attribute's length is the only measure of it.
      readBytes(length, a->debugExtension);
      return a;
    }
    // Null tells parseAttributeTable to step over the content.
    case AttributeKind::Unknown:
      break;
  }
  return nullptr;
}
