#pragma once

// A description of one instruction by content, which survives recompiling
// and re-instrumenting the class (pool positions and offsets move, the
// texts and numbers an instruction names do not), and of the place of one
// instruction among the calls into the application around it.

#include <cstdint>
#include <string>
#include <vector>

struct OpcodeHash {
  // ldc_w and ldc2_w are recorded as ldc, with size 2.
  uint8_t opcode = 0;
  uint8_t size = 0;
  // The instruction's real length; no part of equality.
  uint16_t length = 0;
  std::vector<std::string> texts;
  std::vector<long long> numbers;

  bool operator==(const OpcodeHash& o) const {
    return opcode == o.opcode && size == o.size && texts == o.texts && numbers == o.numbers;
  }
  bool operator!=(const OpcodeHash& o) const { return !(*this == o); }
};

struct OpcodeIdentifier {
  bool valid = false;
  bool hasPreviousAnchor = false;
  bool hasNextAnchor = false;
  int32_t targetOccurrences = -1;
  OpcodeHash target;
  int32_t previousAnchorOccurrences = -1;
  OpcodeHash previousAnchor;
  int32_t targetCountToNextAnchor = -1;
  OpcodeHash nextAnchor;
};
