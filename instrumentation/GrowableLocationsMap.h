#pragma once

// The method cache's memo of original instruction indexes: run-time
// position -> original index, both 16 bits, filled as hits ask.
//
// A chain of nodes of 4, 8, 16, ... cells; a cell is one 32-bit word, the
// position in the low half and the index in the high half, all ones when
// empty. Cells fill in order, so the first empty cell ends a search. A pair
// is published with one compare-and-swap of its cell, so readers take no
// lock and see either an empty cell or a whole pair; only the thread that
// swaps a null next pointer to kGrowing allocates the next node, the others
// wait for it in 3 ms sleeps. Nodes are freed with the map only.

#include <atomic>
#include <cstdint>

class GrowableLocationsMap {
 public:
  // Stored values besides indexes 0 to 0xFFFC.
  static constexpr uint16_t FAILED = 0xFFFD;    // no index can be given
  static constexpr uint16_t INSERTED = 0xFFFE;  // inside code the agent inserted
  static constexpr uint16_t EMPTY = 0xFFFF;     // marks empty cells; never stored
  static constexpr int HEAD_CAPACITY = 4;

  GrowableLocationsMap();
  GrowableLocationsMap(const GrowableLocationsMap&) = delete;
  GrowableLocationsMap& operator=(const GrowableLocationsMap&) = delete;
  ~GrowableLocationsMap();

  // True when this call stored the pair; false when the position was
  // present (its first value stays), or when no memory was left for a
  // further node.
  bool add(uint16_t position, uint16_t index);
  // The stored index of the position, or EMPTY when it has none.
  uint16_t find(uint16_t position) const;
  // Empties every cell; the nodes stay allocated.
  void clear();

  // The capacities of the nodes, head first (tests, diagnostics).
  int nodeCount() const;
  int nodeCapacity(int node) const;

 private:
  struct Node;
  static Node* newNode(int capacity);
  static Node* growing();

  Node* head_;
};
