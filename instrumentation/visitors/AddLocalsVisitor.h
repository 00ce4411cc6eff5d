#pragma once

// The base of the visitors that give a method new local variables of their
// own: a block of slots placed right after the arguments. Every original
// local at or above the block moves up by the block's size, in the code and
// in the debug tables, and every stack-map frame gets the new locals' types
// at the block's place, so the verifier keeps seeing them in the original
// code. The block is filled in `begin`, before the first original
// instruction.

#include <cstdint>
#include <memory>
#include <string>

#include "classfile/Code.h"
#include "instrumentation/visitors/InsertedLimits.h"

class AddLocalsVisitor : public InsertingVisitor {
 public:
  static constexpr RUD::u2 NO_SLOT = 0xFFFF;

  AddLocalsVisitor(RUD::Code& code, int reserved);
  AddLocalsVisitor(RUD::CodeVisitor& next, RUD::Code& code, int reserved);
  ~AddLocalsVisitor() override;

  void begin() override;
  void loadLocal(const RUD::Java::Type& type, RUD::u2 index) override;
  void storeLocal(const RUD::Java::Type& type, RUD::u2 index) override;
  void increment(RUD::u2 index, int16_t delta) override;
  void ret(RUD::u2 index) override;
  void label(RUD::LabelId label, RUD::Frame& frame) override;

  // An index within the new block, NO_SLOT once the reservation is used up.
  // A long or double takes two slots.
  RUD::u2 allocateLocal(const RUD::VerificationType& type);
  // An object local of the class (internal name) or array descriptor.
  RUD::u2 allocateLocal(const std::string& className);

  // The instruction on slot (first new slot + i).
  virtual void loadNewLocal(const RUD::Java::Type& type, RUD::u2 i);
  virtual void storeNewLocal(const RUD::Java::Type& type, RUD::u2 i);
  virtual void incrementNewLocal(RUD::u2 i, int16_t delta);
  virtual void retNewLocal(RUD::u2 i);

  // Where an original local lives after the block was added.
  RUD::u2 adjustLocal(RUD::u2 index) const;

  RUD::u2 firstNewSlot() const { return firstNewSlot_; }

 protected:
  RUD::Code& code_;

 private:
  void shiftDebugTables();

  RUD::u2 argumentTypes_ = 0;
  RUD::u2 firstNewSlot_ = 0;
  int32_t reserved_;
  int32_t allocated_ = 0;
  std::unique_ptr<RUD::Frame> newLocals_;
};
