#include "instrumentation/visitors/InsertedReferences.h"

int InsertedReferences::method(const char* owner, const char* name, const char* descriptor) {
  for (const Entry& e : entries_) {
    if (e.name == name && e.descriptor == descriptor && e.owner == owner) return e.index;
  }
  const int index = pool_->addMethodRef(owner, name, descriptor);
  if (index != -1) entries_.push_back({owner, name, descriptor, index});
  return index;
}

const RUD::ConstantMethodRef& InsertedReferences::methodRef(RUD::CodeVisitor& visitor,
                                                            InsertedReferences* references, const char* owner,
                                                            const char* name, const char* descriptor) {
  if (references == nullptr || visitor.pool == nullptr || references->pool_ != visitor.pool)
    return visitor.methodRef(owner, name, descriptor);
  const int index = references->method(owner, name, descriptor);
  return index == -1 ? RUD::ConstantMethodRef::Invalid
                     : visitor.pool->get<RUD::ConstantMethodRef>(static_cast<unsigned short>(index));
}
