// Ownership rules of the reference handles, observed on fake JNI tables.

#include "FakeJni.h"

#include "jvm/Class.h"
#include "jvm/ExtraData.h"
#include "jvm/Handles.h"

#include <gtest/gtest.h>

namespace {

// The word passed here ends up in the object's uniqueKey(): UniqueKeyJoinsHashAndObjectWord passes
// 0xF0000010 and finds those bits in the low half of the key.
Zor::Returnable<Zor::Object> make(fake::Jvm& jvm, Zor::Context* ctx, int64_t word) {
  return Zor::Returnable<Zor::Object>(ctx, jvm.ref(word));
}

}  // namespace

TEST(Handles, AReturnableNobodyTakesDeletesItsReference) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  // Kept outside the inner scope, because ret is already destroyed when the deleted reference is
  // compared.
  jobject r = nullptr;
  {
    Zor::Returnable<Zor::Object> ret = make(jvm, &ctx, 1);
    r = ret.reference();
  }
  // An assertion rather than an expectation: deleted[0] on the next line exists only if something
  // was deleted.
  ASSERT_EQ(jvm.deletes(), 1);
  EXPECT_EQ(jvm.deleted[0], r);
  make(jvm, &ctx, 2);  // dropped at the end of the full expression
  EXPECT_EQ(jvm.deletes(), 2);
}

TEST(Handles, ATakenReturnableIsLeftEmpty) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  {
    Zor::Object taken = make(jvm, &ctx, 1);
    EXPECT_TRUE(taken.owns());
    // The temporary Returnable died at the end of the declaration above. No deletion so far means
    // it handed its reference over instead of releasing it.
    EXPECT_EQ(jvm.deletes(), 0);
  }
  // Exactly one deletion and nothing left live rules out both a double release and a leak.
  EXPECT_EQ(jvm.deletes(), 1);
  EXPECT_TRUE(jvm.live.empty());
}

TEST(Handles, CopiesOwnTheirOwnReferences) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  {
    // An empty handle is copied without a NewLocalRef call, and destroying either one deletes
    // nothing.
    Zor::Object empty(&ctx);
    Zor::Object emptyCopy(empty);
    EXPECT_EQ(emptyCopy, Zor::Null);
    EXPECT_EQ(jvm.newLocalRefs, 0);
  }
  EXPECT_EQ(jvm.deletes(), 0);
  {
    Zor::Object original = make(jvm, &ctx, 5);
    Zor::Object copy(original);
    // References from make() are not counted in newLocalRefs, so the single call belongs to the
    // copy.
    EXPECT_EQ(jvm.newLocalRefs, 1);
    EXPECT_NE(copy.reference(), original.reference());
    // The two references differ in value but compare equal, so == compares the objects and not the
    // reference values.
    EXPECT_TRUE(copy == original);
  }
  // One deletion for each handle. The checks do not depend on which of the two goes first.
  ASSERT_EQ(jvm.deletes(), 2);
  EXPECT_NE(jvm.deleted[0], jvm.deleted[1]);
  EXPECT_TRUE(jvm.live.empty());
}

TEST(Handles, ViewsDeleteNothing) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  jobject r = jvm.ref(3);
  {
    Zor::Object fromCastable(Zor::Castable<Zor::Object>(&ctx, r));
    Zor::Object fromObjectable(Zor::Objectable(&ctx, r));
    // The last argument says whether the handle owns the reference. With false its destructor
    // leaves r alone.
    Zor::Object unowned(&ctx, r, false);
    Zor::Objectable view = unowned;
    EXPECT_EQ(view.reference(), r);
    EXPECT_FALSE(fromCastable.owns());
    EXPECT_FALSE(fromObjectable.owns());
  }
  EXPECT_EQ(jvm.deletes(), 0);
}

TEST(Handles, ContextedInvalidHoldsOnlyTheContext) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  {
    Zor::Object invalid(Zor::Object::contextedInvalid(&ctx));
    EXPECT_EQ(invalid, Zor::Null);
    EXPECT_EQ(invalid.context(), &ctx);
  }
  EXPECT_EQ(jvm.deletes(), 0);
  EXPECT_EQ(Zor::Object::invalid, Zor::Null);
  // Object::invalid is shared and carries no context, unlike the result of contextedInvalid(),
  // which keeps the one it was given.
  EXPECT_EQ(Zor::Object::invalid.context(), nullptr);
}

TEST(Handles, MakeReturnableMovesOwnershipOut) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  {
    Zor::Object source = make(jvm, &ctx, 9);
    {
      Zor::Returnable<Zor::Object> out = source.makeReturnable();
      // The source is emptied as soon as makeReturnable() is called, not when the Returnable dies,
      // so it must not be used as an object afterwards.
      EXPECT_EQ(source, Zor::Null);
      EXPECT_FALSE(source.owns());
    }
    EXPECT_EQ(jvm.deletes(), 1);
  }
  // Still one deletion after source is destroyed too: out released the reference, and source had
  // nothing left to release.
  EXPECT_EQ(jvm.deletes(), 1);
}

TEST(Handles, AnOwnershipPasserLeavesOneOwnedReference) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  jobject raw = jvm.ref(4);
  {
    // The passer is a temporary that dies at the end of this declaration, so raw is invalid from
    // the next statement on and only held.reference() may be used.
    Zor::Object held(Zor::OwnershipPasser<Zor::Object>(&ctx, raw), Zor::ExtraData());
    // The passer deleted its own reference; the handle made another.
    ASSERT_EQ(jvm.deletes(), 1);
    EXPECT_EQ(jvm.deleted[0], raw);
    EXPECT_NE(held.reference(), raw);
    EXPECT_TRUE(held.owns());
  }
  // Two deletions in total: raw by the passer and the second reference by held.
  EXPECT_EQ(jvm.deletes(), 2);
  EXPECT_TRUE(jvm.live.empty());
}

TEST(Handles, AssignReplacesAndReleasesTheOldReference) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  {
    // The walker starts empty, so the first assignment releases nothing and the one deletion
    // counted below comes from assign().
    Zor::Object walker(&ctx);
    walker = make(jvm, &ctx, 1);
    jobject first = walker.reference();
    walker.assign(make(jvm, &ctx, 2));
    ASSERT_EQ(jvm.deletes(), 1);
    EXPECT_EQ(jvm.deleted[0], first);
    EXPECT_TRUE(walker.owns());
  }
  // The second reference goes with the walker itself, which brings the total to two.
  EXPECT_EQ(jvm.deletes(), 2);
  EXPECT_TRUE(jvm.live.empty());
}

TEST(Handles, AFailedTypeFetchIsNotRepeated) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  jvm.failGetObjectClass = true;
  Zor::Object object = make(jvm, &ctx, 1);
  // Addresses are compared, so a failed fetch must yield the shared Class::invalid object itself
  // and not just a null class.
  EXPECT_EQ(&object.type(), &Zor::Class::invalid);
  EXPECT_EQ(&object.type(), &Zor::Class::invalid);
  // Two type() calls but one JNI call: the handle remembers the failure as well as a success.
  EXPECT_EQ(jvm.getObjectClassCalls, 1);
  EXPECT_FALSE(jvm.pending);  // the failed fetch cleared its exception
  Zor::Object empty(&ctx);
  EXPECT_EQ(&empty.type(), &Zor::Class::invalid);
  // The count has not moved, so an empty handle answers without calling JNI.
  EXPECT_EQ(jvm.getObjectClassCalls, 1);
}

TEST(Handles, TheTypeIsFetchedOnceAndOwnedByTheHandle) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  {
    Zor::Object object = make(jvm, &ctx, 1);
    // This refers to a Class kept by the handle, so it must not be used after object is destroyed.
    Zor::Class& type = object.type();
    EXPECT_NE(type, Zor::Null);
    EXPECT_EQ(&object.type(), &type);
    EXPECT_EQ(jvm.getObjectClassCalls, 1);
  }
  // The object's reference and the class's reference.
  EXPECT_EQ(jvm.deletes(), 2);
}

TEST(Handles, UniqueKeyJoinsHashAndObjectWord) {
  fake::Jvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Object empty(&ctx);
  EXPECT_EQ(empty.uniqueKey(), 0);
  // An empty handle returns key 0 before any hash is asked for.
  EXPECT_EQ(jvm.hashCodeCalls, 0);

  // Bit 31 of this word is set, so sign extension fills the upper half with ones. With hash 0x1234
  // the key becomes 0xFFFFEDCBF0000010.
  Zor::Object object = make(jvm, &ctx, static_cast<int64_t>(0x00000000F0000010LL));
  jvm.hash = 0x1234;
  // The low word is sign-extended before the XOR.
  EXPECT_EQ(object.uniqueKey(), static_cast<int64_t>((0x1234ULL << 32) ^ 0xFFFFFFFFF0000010ULL));
  // A negative hash enters the upper half as 0xFFFFFFFF, which cancels the sign extension and
  // gives 0x00000000F0000010. The new result for the same object also shows that the key is
  // computed on each call.
  jvm.hash = -1;
  EXPECT_EQ(object.uniqueKey(), static_cast<int64_t>((0xFFFFFFFFULL << 32) ^ 0xFFFFFFFFF0000010ULL));
  jvm.hash = 0;
  // Hash 0 makes the whole key 0, although the object word is not zero.
  EXPECT_EQ(object.uniqueKey(), 0);
  EXPECT_EQ(object.hashCode(), 0);
}

TEST(Handles, SharedHoldsAGlobalReferenceUntilReleased) {
  fake::Jvm jvm;
  Zor::Context ctx(nullptr, &jvm.jni);
  Zor::Object object = make(jvm, &ctx, 8);
  Zor::Shared<Zor::Object> shared = object.makeSharable();
  ASSERT_NE(shared, Zor::Null);
  EXPECT_EQ(jvm.newGlobalRefs, 1);
  {
    // The local handle takes a reference of its own, so its end leaves the global one in place for
    // release() below.
    Zor::Object local(&ctx, shared);
    EXPECT_TRUE(local.owns());
    EXPECT_TRUE(local == shared);
  }
  shared.release(&ctx);
  EXPECT_EQ(jvm.deleteGlobalRefs, 1);
  EXPECT_EQ(shared, Zor::Null);

  jvm.failNewGlobalRef = true;
  // When no global reference can be made, the result is null and the exception is already cleared,
  // so callers test the result.
  EXPECT_EQ(object.makeSharable(), Zor::Null);
  EXPECT_FALSE(jvm.pending);
}

TEST(Handles, BooleanConversion) {
  // The value 2 shows that anything nonzero counts as true, not only JNI_TRUE, which is 1.
  EXPECT_TRUE(Zor::Boolean::toNativeType(2));
  EXPECT_TRUE(Zor::Boolean::toNativeType(1));
  EXPECT_FALSE(Zor::Boolean::toNativeType(0));
  EXPECT_EQ(Zor::Boolean::fromNativeType(true), JNI_TRUE);
  EXPECT_EQ(Zor::Boolean::fromNativeType(false), JNI_FALSE);
}
