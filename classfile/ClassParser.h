#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "classfile/ClassFile.h"

// A read-only parser of class files into ClassFile records. It resolves
// nothing and cannot write. Subclasses may parse a constant pool alone (as
// the JVM hands it out, without a class-file header) through the hooks.
//
// Every read draws from an in-memory copy of the input, one byte at a time.
// A read at the end of the input gives 0xFF; the parse then stops at once
// instead of acting on the counts and lengths such bytes make up (65535
// fields, attributes of nearly 4 GiB to skip), and `parse` gives no result.
class ClassParser {
 public:
  ClassParser() = default;
  virtual ~ClassParser();
  ClassParser(const ClassParser&) = delete;
  ClassParser& operator=(const ClassParser&) = delete;

  // The whole file; null when it can't be opened, is not a class file or
  // ends early. The caller owns the result.
  ClassFile* parse(const std::string& path);
  // Appends the bytes to the input and parses it from its start.
  ClassFile* parse(const unsigned char* bytes, size_t length);
  ClassFile* parse();

  void parseConstantPool(ClassFile* file);
  void parseInterfaces(ClassFile* file);
  // The answer of the hook `fieldsRead`.
  bool parseFields(ClassFile* file);
  void parseMethods(ClassFile* file);
  void parseMethod(ClassFile* file, int position);
  void parseAttributes(ClassFile* file, AttributeArray& attributes, uint16_t count);

  uint32_t readInt();
  uint16_t readShort();
  uint8_t readByte();
  uint8_t read();

  // True once a read found the input exhausted; what was read before stays.
  bool inputEnded() const { return ended; }
  // Why the last parse gave no result ("" after one that gave a result).
  const std::string& errorMessage() const { return error; }
  // Bytes consumed so far (reads and skips).
  int32_t byteCount() const { return counter; }

  // Hooks, in this order of slots.
  virtual void markConstantPoolSize(ClassFile*) {}
  virtual bool shouldReadConstantPoolSize(ClassFile*) { return true; }
  virtual void constantPoolRead(ClassFile*) {}
  virtual void markFieldsSize(ClassFile*) {}
  virtual bool fieldsRead(ClassFile*) { return true; }
  virtual void fieldRead(int /*nameIndex*/, int /*descriptorIndex*/) {}

 protected:
  // Adds bytes to the input after what it holds; reading goes on where it was.
  void appendInput(const unsigned char* bytes, size_t length);

 private:
  ClassFile* parseFile();
  void skip(uint32_t length);
  // Ends the parse with a reason: reading stops as at the end of the input.
  void refuse(const std::string& message);
  void readBytes(uint32_t length, std::vector<uint8_t>& out);
  ConstantPoolElement* readConstant(uint8_t tag, bool* large);
  Attribute* readAttribute(ClassFile* file, const ConstantUtf8* name, uint32_t length);
  // `ofMethod`: the table is a method's own, where a Code attribute must
  // agree with its length.
  void parseAttributeTable(ClassFile* file, AttributeArray& attributes, uint16_t count, bool ofMethod);

  std::ifstream fileStream;
  std::vector<uint8_t> memory;
  size_t readPosition = 0;
  int32_t counter = 0;
  bool ended = false;
  std::string error;
};
