#include <gtest/gtest.h>

#include "classfile/Array.h"
#include "classfile/Attribute.h"

namespace {
using RUD::Array;
using RUD::Context;
using RUD::Exception;

// Exceptions made directly, with no pool behind them.
Exception* make(Context* c, const char* name) {
  Exception* e = new Exception(c);
  e->name = name;
  return e;
}
}  // namespace

TEST(ContextArray, LookupsPastTheEndGiveThePlaceholder) {
  Context ctx;
  Array<Exception> a(&ctx);
  a.push(make(&ctx, "a"));
  EXPECT_EQ(&a[0], a.begin()[0]);
  EXPECT_EQ(&a[1], &Exception::Invalid);
  EXPECT_EQ(a[1].name, "");
}

TEST(ContextArray, InvalidateEraseAndClear) {
  Context ctx;
  Array<Exception> a(&ctx);
  for (const char* n : {"a", "b", "c"}) {
    a.push(make(&ctx, n));
  }
  a.invalidate(1);
  EXPECT_EQ(a.size(), 3);
  EXPECT_EQ(&a[1], &Exception::Invalid);
  a.invalidate(1);  // a placeholder slot stays as it is
  a.invalidate(7);  // out of range: nothing
  auto next = a.erase(a.begin());
  EXPECT_EQ(a.size(), 2);
  EXPECT_EQ(*next, &Exception::Invalid);
  // clear never deletes the shared placeholder (AddressSanitizer would catch it).
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(Exception::Invalid.name, "");
}

TEST(ContextArray, TheFirstErrorWins) {
  Context ctx;
  RUD::Contextable element(&ctx);
  element.markError(true, "not an error");
  EXPECT_FALSE(element.hadError());
  element.markError(false, "first");
  element.markError(false, "second");
  EXPECT_TRUE(element.hadError());
  EXPECT_EQ(element.errorMessage(), "first");
  element.clearError();
  EXPECT_FALSE(element.hadError());
  element.markError(false, "third");
  EXPECT_EQ(ctx.message, "third");
}

namespace {
// A minimal element read as one u2.
struct Item : RUD::Contextable {
  explicit Item(Context* c) : Contextable(c) {}
  static Item Invalid;
  uint16_t value = 0;
};
Item Item::Invalid(nullptr);
RUD::ClassBytesStream& operator>>(RUD::ClassBytesStream& s, Item& i) {
  return s >> i.value;
}
}  // namespace

TEST(ContextArray, ReadingStopsAtAnElementCutShort) {
  RUD::ClassBytesStream s(std::vector<unsigned char>{0, 3, 0, 1, 0, 2, 0});
  Context ctx;
  Array<Item> a(&ctx);
  a.setTypedContext(&ctx);
  s >> a;
  EXPECT_TRUE(s.error);
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(a[1].value, 2);
  EXPECT_EQ(a[0].context, &ctx);
}
