#pragma once

// Reports every catch site: at the start of each exception handler of the
// original code, the caught exception and the frame's position go to "CHhFL"
// (a handler for a named type) or "CHhCL" (a catch-all handler, as finally
// blocks compile to). A hit parked until its catch site is known is
// completed there.

#include <map>

#include "instrumentation/visitors/AddLocalsVisitor.h"

class InsertedReferences;

class CatchVisitor : public AddLocalsVisitor {
 public:
  static const char* const TYPED_CATCH;
  static const char* const CATCH_ALL;
  static const char* const CATCH_DESC;

  CatchVisitor(RUD::Code& code, int reserved, bool threadRoute);
  CatchVisitor(RUD::CodeVisitor& next, RUD::Code& code, int reserved, bool threadRoute);
  ~CatchVisitor() override;

  void label(RUD::LabelId label, RUD::Frame& frame) override;

  // Pushes the frame's position (an int).
  virtual void loadFrameLocal() = 0;
  // The class's inserted references, shared by its methods' visitors.
  void useReferences(InsertedReferences* references) { references_ = references; }

 protected:
  const RUD::ConstantMethodRef& hookRef(const char* owner, const char* name, const char* descriptor);

 private:
  void readHandlers();

  bool threadRoute_;
  // Handler label -> the handler catches a named type. Several entries may
  // share a handler; the table's last entry for it decides.
  std::map<RUD::LabelId, bool> handlers_;
  InsertedReferences* references_ = nullptr;
};
