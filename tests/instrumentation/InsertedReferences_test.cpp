// The pool entries of inserted calls, each added once per class: every
// reference must still name exactly its own owner, name and descriptor, and
// a visitor writing into another pool must not be given this one's entries.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "VisitorTestSupport.h"
#include "classfile/ClassBytesStream.h"
#include "instrumentation/visitors/InsertedReferences.h"

namespace {

namespace Op = RUD::Opcodes;

// A class whose one method already calls Object.<init>()V.
visitor_test::Bytes sampleClass() {
  return visitor_test::buildClass(
      52, "test/Refs", "java/lang/Object",
      {{"<init>", "()V", RUD::MethodModifiers::Public, 1, 1, [](RUD::CodeVisitor& w, RUD::Code&) {
          w.loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
          w.invoke(Op::invokespecial, w.methodRef("java/lang/Object", "<init>", "()V"));
          w.methodReturn(RUD::Java::Void::TYPE);
        }}});
}

bool parse(const visitor_test::Bytes& bytes, RUD::Class& model) {
  RUD::ClassBytesStream in(bytes.data(), static_cast<unsigned long>(bytes.size()));
  in >> model;
  return !in.error;
}

struct Ref {
  const char* owner;
  const char* name;
  const char* descriptor;
};

// Pairs that differ in one text only, and one the class holds already;
// more than a class's rewrite inserts as a rule.
const Ref kRefs[] = {
    {"com/dunmere/lorvik/agent/a/zor/N", "EHh", "(Ljava/lang/Throwable;)V"},
    {"java/lang/Thread", "EHh", "(Ljava/lang/Throwable;)V"},
    {"com/dunmere/lorvik/agent/a/zor/N", "CHhFL", "(Ljava/lang/Throwable;I)V"},
    {"com/dunmere/lorvik/agent/a/zor/N", "CHhCL", "(Ljava/lang/Throwable;I)V"},
    {"com/dunmere/lorvik/agent/a/zor/N", "EHieNCC", "()V"},
    {"com/dunmere/lorvik/agent/a/zor/N", "EHieNCC", "(I)V"},
    {"java/lang/Object", "<init>", "()V"},
    {"com/dunmere/lorvik/agent/a/zor/N", "EHdeNCC", "()V"},
    {"java/lang/Thread", "EHdeNCC", "()V"},
    {"com/dunmere/lorvik/agent/a/zor/N", "EHcH", "(Ljava/lang/Throwable;)V"},
    {"java/lang/Thread", "CHhTU", "(Ljava/lang/Throwable;)V"},
};

TEST(InsertedReferences, EachReferenceIsAddedOnceAndNamesItsOwnTexts) {
  RUD::Class model;
  ASSERT_TRUE(parse(sampleClass(), model));
  const int existing = model.pool.addMethodRef("java/lang/Object", "<init>", "()V");
  const size_t slotsBefore = model.pool.slotCount();
  InsertedReferences references(model.pool);
  std::set<int> indices;
  const size_t count = std::size(kRefs);
  for (int round = 0; round < 2; ++round) {
    // The second round asks in the opposite order.
    for (size_t k = 0; k < count; ++k) {
      const Ref& ref = kRefs[round == 0 ? k : count - 1 - k];
      SCOPED_TRACE(std::string(ref.owner) + "." + ref.name + ref.descriptor);
      const int index = references.method(ref.owner, ref.name, ref.descriptor);
      ASSERT_GT(index, 0);
      const RUD::ConstantMethodRef& entry =
          model.pool.get<RUD::ConstantMethodRef>(static_cast<unsigned short>(index));
      EXPECT_EQ(entry.className, ref.owner);
      EXPECT_EQ(entry.name, ref.name);
      EXPECT_EQ(entry.descriptor, ref.descriptor);
      // The pool's own answer: the entry is the one it holds.
      EXPECT_EQ(index, model.pool.addMethodRef(ref.owner, ref.name, ref.descriptor));
      if (round == 0) indices.insert(index);
    }
    if (round == 0) {
      EXPECT_GT(model.pool.slotCount(), slotsBefore);
    }
  }
  EXPECT_EQ(indices.size(), std::size(kRefs));
  EXPECT_EQ(indices.count(existing), 1u);
}

TEST(InsertedReferences, AVisitorOfAnotherPoolGetsItsOwnEntries) {
  RUD::Class bound;
  RUD::Class other;
  ASSERT_TRUE(parse(sampleClass(), bound));
  ASSERT_TRUE(parse(sampleClass(), other));
  InsertedReferences references(bound.pool);
  const Ref& ref = kRefs[0];
  const int boundIndex = references.method(ref.owner, ref.name, ref.descriptor);
  const size_t boundSlots = bound.pool.slotCount();

  RUD::CodeVisitor visitor;
  visitor.pool = &other.pool;
  const RUD::ConstantMethodRef& entry =
      InsertedReferences::methodRef(visitor, &references, ref.owner, ref.name, ref.descriptor);
  const int otherIndex = other.pool.addMethodRef(ref.owner, ref.name, ref.descriptor);
  EXPECT_EQ(&entry, &other.pool.get<RUD::ConstantMethodRef>(static_cast<unsigned short>(otherIndex)));
  EXPECT_EQ(bound.pool.slotCount(), boundSlots);

  visitor.pool = &bound.pool;
  EXPECT_EQ(&InsertedReferences::methodRef(visitor, &references, ref.owner, ref.name, ref.descriptor),
            &bound.pool.get<RUD::ConstantMethodRef>(static_cast<unsigned short>(boundIndex)));
  EXPECT_EQ(bound.pool.slotCount(), boundSlots);
}

}  // namespace
