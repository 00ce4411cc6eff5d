#pragma once

#include <string>

namespace ZazovizoProto {
class PZazovizoSnapshot;
}
namespace ZozezuzProto {
class PZozezuzSnapshot;
}
class Json;

// The redaction of a hit's texts before it leaves the process: the string
// pool of its snapshot document, the Zazovizo snapshot, the recent log
// messages and one header text, each redacted in place.
//
// Least form: redacts nothing. Replaced with the redaction rules.
class Censor {
 public:
  void handleSnapshotStringPool(Json& stringPool) const {}
  void handleZazovizo(ZazovizoProto::PZazovizoSnapshot* snapshot) const {}
  void handleZozezuz(ZozezuzProto::PZozezuzSnapshot* snapshot) const {}
  void handleSnapshotErrorMessage(std::string* text) const {}
};
