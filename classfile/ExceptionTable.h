#pragma once

#include <string>

#include "classfile/Array.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/JavaTypes.h"

namespace RUD {

// One protected range of a method, its handler and the caught class, with
// labels in place of offsets.
class ExceptionHandler {
 public:
  ExceptionHandler() = default;
  explicit ExceptionHandler(LabelsMapper* m) : mapper(m) {}
  // A new entry with three fresh labels, to be placed by a visitor.
  ExceptionHandler(LabelsMapper* m, const std::string& catchType);

  static ExceptionHandler Invalid;

  LabelId start;
  LabelId end;
  LabelId handler;
  std::string catchType;
  LabelsMapper* mapper = nullptr;
  u2 catchTypeIndex = 0;
};

ClassBytesStream& operator>>(ClassBytesStream& s, ExceptionHandler& h);
// Sets the stream's error for an entry whose labels have no position.
ClassBytesStream& operator<<(ClassBytesStream& s, const ExceptionHandler& h);

struct ExceptionHandlerFactory {
  static ExceptionHandler* create(ClassBytesStream&, LabelsMapper* m) { return new ExceptionHandler(m); }
};

// The exception table of a Code attribute; its typed context is the code's mapper.
class ExceptionTable : public Array<ExceptionHandler, ExceptionHandlerFactory> {
 public:
  explicit ExceptionTable(LabelsMapper* m) : Array(m ? m->context() : nullptr), mapper(m) {}

  // Appends a new entry with fresh labels; an empty name catches anything.
  ExceptionHandler* add(const std::string& catchType) {
    return push(new ExceptionHandler(mapper, catchType));
  }

  // Whether the table would be written as exactly the bytes at data (of
  // which `available` may be read), and how many; false when an entry
  // would be refused. Most tables are empty: answered inline.
  bool writesAs(const unsigned char* data, size_t available, size_t& used) const {
    if (size() == 0) {
      used = 2;
      return available >= 2 && data[0] == 0 && data[1] == 0;
    }
    return entriesWriteAs(data, available, used);
  }

  LabelsMapper* mapper;

 private:
  bool entriesWriteAs(const unsigned char* data, size_t available, size_t& used) const;
};

ClassBytesStream& operator>>(ClassBytesStream& s, ExceptionTable& t);
ClassBytesStream& operator<<(ClassBytesStream& s, const ExceptionTable& t);

}  // namespace RUD
