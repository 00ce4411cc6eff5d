#pragma once

// The pool entries of the calls the rewrite inserts into one class. Most
// rewritten methods call the same few hooks, and adding a reference to the
// pool builds its class, name-and-type and text entries only to find them
// there already: each reference is added once here and found by its texts
// afterwards. Bound to one class's pool, for the length of its rewrite.

#include <string>
#include <string_view>
#include <vector>

#include "classfile/CodeVisitor.h"
#include "classfile/ConstPool.h"

class InsertedReferences {
 public:
  explicit InsertedReferences(RUD::ConstPool& pool) : pool_(&pool) {}
  InsertedReferences(const InsertedReferences&) = delete;
  InsertedReferences& operator=(const InsertedReferences&) = delete;

  // The pool index of the Methodref owner.name descriptor, added on its
  // first use; -1 when the pool cannot take it (never remembered).
  int method(const char* owner, const char* name, const char* descriptor);

  // The visitor's Methodref through `references` when they are bound to
  // the pool the visitor writes into, else through the visitor's own.
  static const RUD::ConstantMethodRef& methodRef(RUD::CodeVisitor& visitor, InsertedReferences* references,
                                                 const char* owner, const char* name, const char* descriptor);

 private:
  // The texts are the pool entry's own, which live as long as the pool.
  struct Entry {
    std::string_view owner;
    std::string_view name;
    std::string_view descriptor;
    int index;
  };
  // A class's rewrite inserts calls of a few hooks: these are kept in
  // place, any more in the heap.
  static constexpr size_t INLINE_ENTRIES = 8;

  RUD::ConstPool* pool_;
  Entry inlineEntries_[INLINE_ENTRIES];
  size_t inlineCount_ = 0;
  std::vector<Entry> moreEntries_;
};
