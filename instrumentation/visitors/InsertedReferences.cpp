/*
 * Finds or adds a Methodref by its three texts, searching the entries held in place, then the heap
 * ones, before asking the pool. The static entry point uses this memory only when it belongs to
 * the pool being written.
 */
#include "instrumentation/visitors/InsertedReferences.h"

int InsertedReferences::method(const char* owner, const char* name, const char* descriptor) {
  const auto same = [&](const Entry& e) {
    return e.name == name && e.descriptor == descriptor && e.owner == owner;
  };
  for (size_t i = 0; i < inlineCount_; ++i) {
    if (same(inlineEntries_[i])) return inlineEntries_[i].index;
  }
  for (const Entry& e : moreEntries_) {
    if (same(e)) return e.index;
  }
  // On failure the -1 leaves before any entry is made, so a later request asks the pool again.
  const int index = pool_->addMethodRef(owner, name, descriptor);
  if (index == -1) return index;
  const RUD::ConstantMethodRef& added =
      pool_->get<RUD::ConstantMethodRef>(static_cast<unsigned short>(index));
  const Entry entry{added.className, added.name, added.descriptor, index};
  if (inlineCount_ < INLINE_ENTRIES) {
    inlineEntries_[inlineCount_++] = entry;
  } else {
    moreEntries_.push_back(entry);
  }
  return index;
}

const RUD::ConstantMethodRef& InsertedReferences::methodRef(RUD::CodeVisitor& visitor,
                                                            InsertedReferences* references, const char* owner,
                                                            const char* name, const char* descriptor) {
  // An index means something only in the pool that gave it, so the pools are compared by address.
  if (references == nullptr || visitor.pool == nullptr || references->pool_ != visitor.pool)
    return visitor.methodRef(owner, name, descriptor);
  const int index = references->method(owner, name, descriptor);
  return index == -1 ? RUD::ConstantMethodRef::Invalid
                     : visitor.pool->get<RUD::ConstantMethodRef>(static_cast<unsigned short>(index));
}
