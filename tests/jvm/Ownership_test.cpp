// Every owner of a JNI reference or of JVMTI memory gives it back exactly
// once, whatever path the code takes: copy (refused at compile time), move,
// assignment, early return and exception. The fake counts live references
// and live JVMTI blocks; each case must end with none of either.

#include "FakeJni.h"

#include "jvm/Array.h"
#include "jvm/Class.h"
#include "jvm/Field.h"
#include "jvm/Handles.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/Method.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace {

// Puts the owning wrappers through moves, reassignments, early exits and exceptions on a fake JVM
// that tracks live references and JVMTI blocks. The assertions here settle at compile time what
// must not be copied. The runtime cases are entries in kOwnershipPaths: the parameterized test
// runs one body with a fresh fake and Context, lets both the body's owners and the Context go, and
// then checks that nothing is left. A body therefore just has to create owners and may add checks
// on intermediate states. The thread test stands apart because it leaves a reference behind on
// purpose.
static_assert(!std::is_copy_constructible<Zor::Shared<Zor::Object>>::value,
              "a copied global reference is deleted twice");
static_assert(!std::is_copy_assignable<Zor::Shared<Zor::Object>>::value,
              "a copied global reference is deleted twice");
// A growing vector moves its elements to a new buffer; a move that threw halfway would leave the
// owners split between the two.
static_assert(std::is_nothrow_move_constructible<Zor::Shared<Zor::Object>>::value,
              "owners move in containers");
static_assert(!std::is_copy_constructible<Zor::JvmtiString>::value,
              "a copied JVMTI block is deallocated twice");
static_assert(!std::is_copy_assignable<Zor::JvmtiString>::value, "a copied JVMTI block is deallocated twice");
// Asked on a const ObjectArray, so sharing must not need a mutable handle, and the owner must keep
// the array type instead of falling back to Object.
static_assert(std::is_same<decltype(std::declval<const Zor::ObjectArray&>().makeSharable()),
                           Zor::Shared<Zor::ObjectArray>>::value,
              "every makeSharable gives an owner");

// The fake with the JVMTI string queries that Method and Field make.
struct OwnershipJvm : fake::Jvm {
  OwnershipJvm() {
    // Both strings come from giveString, so they stay in the fake's block list until the wrapper
    // frees them, and a forgotten one fails the final check.
    jvmtiTable.GetMethodName = [](jvmtiEnv*, jmethodID, char** name, char** sig, char**) -> jvmtiError {
      *name = current()->giveString("run");
      *sig = current()->giveString("()V");
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetFieldName = [](jvmtiEnv*, jclass, jfieldID, char** name, char** sig, char**) -> jvmtiError {
      *name = current()->giveString("count");
      *sig = current()->giveString("I");
      return JVMTI_ERROR_NONE;
    };
    // A fixed length of 3, which the shared-array case reads back through a handle made from the
    // global reference.
    jniTable.GetArrayLength = [](JNIEnv*, jarray) -> jsize { return 3; };
  }
};

struct OwnershipPath {
  const char* name;
  std::function<void(OwnershipJvm&, Zor::Context*)> body;
};

jobject ownershipLocal(OwnershipJvm& jvm, int64_t word) {
  return jvm.ref(word);
}

// Wraps a fresh local reference so that the handle built from it, or assigned it, becomes the
// owner and deletes it.
Zor::Returnable<Zor::Object> ownedReturnable(OwnershipJvm& jvm, Zor::Context* ctx, int64_t word) {
  return Zor::Returnable<Zor::Object>(ctx, ownershipLocal(jvm, word));
}

// Leaves on an early return with every owner still holding.
bool leaveEarlyWithOwners(OwnershipJvm& jvm, Zor::Context* ctx) {
  Zor::Object object(ownedReturnable(jvm, ctx, 1));
  Zor::Shared<Zor::Object> shared = object.makeSharable();
  Zor::JvmtiString text(&jvm.jvmti, jvm.giveString("left behind"));
  // The reference is expected to be non-null, so the early return is the path taken. Reaching the
  // last line would return true and fail the caller's EXPECT_FALSE.
  if (shared != Zor::Null) return false;
  return true;
}

const OwnershipPath kOwnershipPaths[] = {
    {"SharedMovedTwiceIsDeletedOnce",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       Zor::Object object(ownedReturnable(jvm, ctx, 1));
       Zor::Shared<Zor::Object> first = object.makeSharable();
       Zor::Shared<Zor::Object> second(std::move(first));
       Zor::Shared<Zor::Object> third;
       third = std::move(second);
       // A moved-from owner must compare equal to Null; if it kept the pointer, three destructors
       // would delete one global reference.
       EXPECT_EQ(first, Zor::Null);
       EXPECT_EQ(second, Zor::Null);
       EXPECT_NE(third, Zor::Null);
     }},
    {"SharedAssignedOverAnotherDeletesTheOlder",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       Zor::Object a(ownedReturnable(jvm, ctx, 1));
       Zor::Object b(ownedReturnable(jvm, ctx, 2));
       Zor::Shared<Zor::Object> held = a.makeSharable();
       held = b.makeSharable();
       // Checked while "held" still owns the second reference. After the scope both deletes have
       // happened and the count would no longer show that the assignment did the first.
       EXPECT_EQ(jvm.deleteGlobalRefs, 1);
     }},
    {"SharedReleasedExplicitlyIsNotDeletedAgain",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       Zor::Object object(ownedReturnable(jvm, ctx, 1));
       Zor::Shared<Zor::Object> shared = object.makeSharable();
       shared.release(ctx);
       // The first release has to clear the owner, so that neither this call nor the destructor
       // deletes again.
       shared.release(ctx);
     }},
    {"SharedOfEveryHandleKind",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       Zor::ObjectArray array(ownedReturnable(jvm, ctx, 5));
       Zor::Shared<Zor::ObjectArray> shared = array.makeSharable();
       ASSERT_NE(shared, Zor::Null);
       Zor::ObjectArray again(ctx, shared);
       EXPECT_EQ(again.size(), 3);
     }},
    {"HandleAssignedAReturnableDeletesWhatItOwned",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       Zor::Object object(ownedReturnable(jvm, ctx, 1));
       object = ownedReturnable(jvm, ctx, 2);
       object = ownedReturnable(jvm, ctx, 3);
       // Three references were created and one is left, so each assignment deleted what the handle
       // held before.
       EXPECT_EQ(jvm.live.size(), 1u);
     }},
    {"ViewAssignedAReturnableLeavesTheViewedReference",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       Zor::Object owner(ownedReturnable(jvm, ctx, 1));
       // Objectable lends the reference without passing ownership, so two handles refer to it but
       // just "owner" may delete it.
       Zor::Object view(Zor::Objectable(ctx, owner.reference()));
       view = ownedReturnable(jvm, ctx, 2);
       // Had the assignment deleted the viewed reference, it would be gone here and "owner" would
       // delete it a second time.
       EXPECT_EQ(jvm.live.count(owner.reference()), 1u);
     }},
    {"EarlyReturn",
     [](OwnershipJvm& jvm, Zor::Context* ctx) { EXPECT_FALSE(leaveEarlyWithOwners(jvm, ctx)); }},
    {"Exception",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       try {
         Zor::Object object(ownedReturnable(jvm, ctx, 1));
         Zor::Shared<Zor::Object> shared = object.makeSharable();
         Zor::JvmtiString text(&jvm.jvmti, jvm.giveString("thrown past"));
         Zor::Method method(ctx, reinterpret_cast<jmethodID>(0x10));
         // Reading the name makes the Method hold JVMTI strings at the moment of the throw, so
         // unwinding has those to free too.
         EXPECT_STREQ(method.name(), "run");
         throw std::runtime_error("planted");
       } catch (const std::runtime_error&) {
       }
     }},
    {"JvmtiMemoryMovedAndRefilled",
     [](OwnershipJvm& jvm, Zor::Context*) {
       Zor::JvmtiString a(&jvm.jvmti, jvm.giveString("a"));
       Zor::JvmtiString b(std::move(a));
       EXPECT_FALSE(a);
       Zor::JvmtiString c;
       c = std::move(b);
       // A second query into the same owner gives the first block back.
       jvm.jvmtiTable.Allocate(&jvm.jvmti, 4, reinterpret_cast<unsigned char**>(c.out(&jvm.jvmti)));
       // The block of "a" has travelled to "c", and out() frees it before the new one is stored,
       // which leaves one block and not two.
       EXPECT_EQ(jvm.blocks.size(), 1u);
     }},
    {"JvmtiMemoryHandedToTheJvm",
     [](OwnershipJvm& jvm, Zor::Context*) {
       Zor::JvmtiMemory<unsigned char> bytes(&jvm.jvmti, jvm.giveBlock(8));
       // release() gives up ownership without freeing; the owner must be empty afterwards, or its
       // destructor would free the block again.
       unsigned char* handedOver = bytes.release();
       EXPECT_FALSE(bytes);
       // The JVM frees what it was handed; here the test plays that part.
       jvm.jvmtiTable.Deallocate(&jvm.jvmti, handedOver);
     }},
    {"MethodNameAndDescriptorOwnedAfterTheContextIsRevoked",
     [](OwnershipJvm&, Zor::Context* ctx) {
       Zor::Method method(ctx, reinterpret_cast<jmethodID>(0x10));
       EXPECT_STREQ(method.name(), "run");
       EXPECT_STREQ(method.desc(), "()V");
       // The strings were fetched through the context, which is withdrawn before the destructor
       // runs, so giving them back must not depend on it.
       method.revokeContext();
     }},
    {"FieldNameAndDescriptorOwned",
     [](OwnershipJvm& jvm, Zor::Context* ctx) {
       // The flag makes the Class own its local reference; nothing else in this case would delete
       // it.
       Zor::Class owner(ctx, static_cast<jclass>(ownershipLocal(jvm, 7)), true);
       Zor::Field field(owner, reinterpret_cast<jfieldID>(0x20), true, false);
       EXPECT_STREQ(field.name(), "count");
       EXPECT_STREQ(field.desc(), "I");
     }},
};

class Ownership : public ::testing::TestWithParam<OwnershipPath> {};

TEST_P(Ownership, EndsWithNoLiveReferenceAndNoJvmtiBlock) {
  OwnershipJvm jvm;
  {
    // The fake outlives this inner scope, so the Context and the owners are gone before the counts
    // are read.
    Zor::Context ctx(&jvm.jvmti, &jvm.jni);
    GetParam().body(jvm, &ctx);
  }
  EXPECT_TRUE(jvm.live.empty()) << jvm.live.size() << " references left";
  EXPECT_TRUE(jvm.blocks.empty()) << jvm.blocks.size() << " JVMTI blocks left";
  // Catches a double delete, which the live set cannot show: a second delete of the same reference
  // leaves the set just as empty.
  EXPECT_EQ(jvm.newGlobalRefs, jvm.deleteGlobalRefs);
}

INSTANTIATE_TEST_SUITE_P(Paths, Ownership, ::testing::ValuesIn(kOwnershipPaths),
                         [](const ::testing::TestParamInfo<OwnershipPath>& info) {
                           // The path name becomes part of the test name, so it must be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The destructor deletes through the environment of the thread it runs on;
// a thread the JVM does not know leaves the reference rather than call JNI
// without an environment.
TEST(OwnershipThreads, SharedDestroyedOnAnUnattachedThreadMakesNoJniCall) {
  OwnershipJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Object object(ownedReturnable(jvm, &ctx, 1));
  Zor::Shared<Zor::Object> shared = object.makeSharable();
  // The owner cannot be copied, so it is moved into the closure, and the lambda is mutable so that
  // the thread can move it out again.
  std::thread([moved = std::move(shared)]() mutable {
    Zor::Shared<Zor::Object> dies(std::move(moved));
  }).join();
  // The closure's own copy is empty by then, so "dies" is the sole owner, and it leaves its global
  // reference undeleted.
  EXPECT_EQ(jvm.deleteGlobalRefs, 0);

  jvm.envOnOtherThreads = true;
  // The earlier move emptied "shared", so this assignment has nothing to delete and the count
  // below stays exact.
  shared = object.makeSharable();
  std::thread([moved = std::move(shared)]() mutable {
    Zor::Shared<Zor::Object> dies(std::move(moved));
  }).join();
  // Exactly one: the second reference. The first was dropped without a JNI call and is not made up
  // for later.
  EXPECT_EQ(jvm.deleteGlobalRefs, 1);
}

}  // namespace
