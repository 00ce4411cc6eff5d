// Strings, arrays and class bytes on a real JVM. Element data moves only
// through JNI (pinned buffers and region copies), never through the address
// inside a JNI reference.

#include "JvmTest.h"

#include "jvm/Array.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/ContextState.h"
#include "jvm/Method.h"
#include "jvm/String.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two casts are needed because the wrapper converts to void* and not to jobject. The reference is
// not taken over with makeReturnable(), so use the result only while s is alive.
jobject asJObject(Zor::String& s) {
  return static_cast<jobject>(static_cast<void*>(s));
}

// The context and fixture class shared by the string tests. ctx must stay declared before calls:
// members are initialized in declaration order, and calls is built with the address of ctx.
struct JavaDataFixture {
  Zor::Context ctx{jvmtest::env()};
  Zor::Class calls{&ctx, std::string("ostrel/test/Calls"), false};

  // Asks Java for the length, so the answer counts UTF-16 units and not the bytes of the native
  // text.
  int length(Zor::String& s) {
    int n = Zor::StaticIntMethod(calls, "sLength", "(Ljava/lang/String;)I")(&ctx, asJObject(s));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns one.
    EXPECT_FALSE(ctx.hasException());
    return n;
  }
  // Sends the text through Java and back. The result is a new Java reference in a Returnable,
  // which the caller turns into a Zor::String to read it.
  Zor::Returnable<Zor::String> echo(Zor::String& s) {
    Zor::Returnable<Zor::String> r = Zor::StaticTypeMethod<Zor::String>(
        calls, "sEcho", "(Ljava/lang/String;)Ljava/lang/String;")(&ctx, asJObject(s));
    EXPECT_FALSE(ctx.hasException());
    return r;
  }
};

}  // namespace

TEST(JavaData, NonAsciiTextRoundTrips) {
  JavaDataFixture f;
  const std::string original = "h\xC3\xA9llo \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC";  // "héllo ✓ 日本"
  Zor::String out(&f.ctx, original);
  // The text is 17 bytes in UTF-8 but 10 characters in Java: é takes two bytes, and ✓, 日 and 本
  // take three each.
  EXPECT_EQ(f.length(out), 10);
  Zor::String back(f.echo(out));
  EXPECT_EQ(static_cast<const std::string&>(back), original);
}

TEST(JavaData, AJavaNulReadsAsC080AndRoundTrips) {
  JavaDataFixture f;
  Zor::String withNul(
      Zor::StaticTypeMethod<Zor::String>(f.calls, "sWithNul", "()Ljava/lang/String;")(&f.ctx));
  ASSERT_FALSE(f.ctx.hasException());
  const std::string read = withNul;
  // JNI's modified UTF-8 writes U+0000 as C0 80, so the three Java characters read as four bytes.
  // The literal is split because 'b' is a hex digit and would otherwise be taken into the \x80
  // escape.
  EXPECT_EQ(read, std::string("a\xC0\x80"
                              "b"));
  Zor::String again(&f.ctx, read);
  EXPECT_EQ(f.length(again), 3);  // the NUL is back in Java, nothing cut
  Zor::String back(f.echo(again));
  EXPECT_EQ(static_cast<const std::string&>(back), read);
}

TEST(JavaData, NativeTextWithARawNulReachesJavaCutThere) {
  JavaDataFixture f;
  // The explicit length 5 is needed to get the NUL and "cd" into the std::string at all; built
  // from the literal alone it would already end at "ab".
  Zor::String cut(&f.ctx, std::string("ab\0cd", 5));
  EXPECT_EQ(f.length(cut), 2);
}

TEST(JavaData, StringOwnershipAndLaziness) {
  JavaDataFixture f;
  JNIEnv* jni = f.ctx.jni();
  Zor::String made(&f.ctx, "made");
  void* first = made;
  // Assigning native text changes what c_str() answers but not the Java reference, so code that
  // already took the reference goes on seeing "made".
  made = std::string("changed");
  EXPECT_EQ(static_cast<void*>(made), first);  // the earlier Java string stays
  EXPECT_STREQ(made.c_str(), "changed");
  jstring returned = nullptr;
  {
    Zor::String temp(&f.ctx, "returned");
    // makeReturnable() hands the local reference to the caller, so it outlives temp, which is
    // destroyed at the end of this block. The adopted handle below then takes the reference over.
    returned = temp.makeReturnable();
  }
  ASSERT_NE(returned, nullptr);  // destroying the handle deleted nothing
  EXPECT_EQ(jni->GetObjectRefType(returned), JNILocalRefType);
  Zor::String adopted(&f.ctx, static_cast<void*>(returned));
  EXPECT_STREQ(adopted.c_str(), "returned");
}

namespace {

// One round trip of a primitive kind through region copies and a pinned buffer.
template <class T>
void roundTrip(Zor::Context* ctx, typename Zor::Array<T>::Element a, typename Zor::Array<T>::Element b) {
  using E = typename Zor::Array<T>::Element;
  // Built with false, the array is worked on through region copies. The same Java array is later
  // wrapped with true to read it through a pinned buffer.
  Zor::Array<T> regions(ctx, 3, false);
  ASSERT_FALSE(regions == Zor::Null);
  E values[3] = {a, b, a};
  EXPECT_TRUE(regions.copyFrom(values, 3));
  // Filling with b beforehand shows both ends of the copy: slots 0 and 2 must turn into a, while
  // slots 3 and 4, past the array's three elements, must stay b. This needs a and b to differ.
  E read[5] = {b, b, b, b, b};
  EXPECT_TRUE(regions.copyTo(read, 5));  // clamped to the array's length
  EXPECT_EQ(read[0], a);
  EXPECT_EQ(read[1], b);
  EXPECT_EQ(read[2], a);
  EXPECT_EQ(read[3], b);
  EXPECT_EQ(read[4], b);
  // makeReturnable() passes the array on to the new handle, so regions is not used after this
  // line.
  Zor::Array<T> pinned(regions.makeReturnable(), true);
  ASSERT_TRUE(pinned.pinned());
  EXPECT_EQ(pinned[1], b);
  EXPECT_FALSE(ctx->hasException());
}

}  // namespace

// A fatal failure inside roundTrip() returns from that call alone, so the kinds after it still
// run. The values press on width and sign: 0xFFFF for Char, 1 << 40 for Long, 1e300 for Double.
// The floating values are compared exactly, which works because they are copied and not computed.
TEST(JavaData, ArraysOfEveryKindCopyThroughRegionsAndPins) {
  Zor::Context ctx(jvmtest::env());
  roundTrip<Zor::Boolean>(&ctx, JNI_TRUE, JNI_FALSE);
  roundTrip<Zor::Byte>(&ctx, -3, 120);
  roundTrip<Zor::Char>(&ctx, 0xFFFF, 'x');
  roundTrip<Zor::Short>(&ctx, -30000, 7);
  roundTrip<Zor::Int>(&ctx, -5, 1 << 30);
  roundTrip<Zor::Long>(&ctx, -1, jlong(1) << 40);
  roundTrip<Zor::Float>(&ctx, 0.5f, -2.25f);
  roundTrip<Zor::Double>(&ctx, 1e300, -0.125);
}

TEST(JavaData, ArrayEdges) {
  Zor::Context ctx(jvmtest::env());
  Zor::Array<Zor::Int> negative(&ctx, -1, true);
  // A negative length gives a Null handle of size 0 and leaves no Java exception behind. Length 0,
  // below, is different: it gives a real array that is merely empty.
  EXPECT_TRUE(negative == Zor::Null);
  EXPECT_EQ(negative.size(), 0);
  EXPECT_FALSE(ctx.hasException());

  Zor::Array<Zor::Int> empty(&ctx, 0, true);
  EXPECT_FALSE(empty == Zor::Null);
  EXPECT_TRUE(empty.empty());

  Zor::Array<Zor::Int> small(&ctx, 2, false);
  jint many[4] = {1, 2, 3, 4};
  // copyFrom() refuses a source that is too long as a whole instead of clamping it as copyTo()
  // does, so not even the two values that would fit are written.
  EXPECT_FALSE(small.copyFrom(many, 4));  // more than the array holds
  EXPECT_FALSE(ctx.hasException());
  // The nines differ from the zeros of a new Java array, so reading 0 proves both that the copy
  // took place and that the refused write left nothing.
  jint read[2] = {9, 9};
  EXPECT_TRUE(small.copyTo(read, 2));
  EXPECT_EQ(read[0], 0);  // unchanged
  Zor::Array<Zor::Int> pinnedSmall(small.makeReturnable(), true);
  EXPECT_FALSE(pinnedSmall.copyFrom(many, 4));  // also refused when pinned
}

TEST(JavaData, UncommittedWritesAreDropped) {
  Zor::Context ctx(jvmtest::env());
  Zor::Array<Zor::Int> pinned(&ctx, 2, true);
  ASSERT_TRUE(pinned.pinned());
  // Writing through operator[] changes the pinned buffer only. Without a commit the change is
  // dropped when the array is handed on, and Java keeps its initial 0.
  pinned[0] = 41;  // never committed
  Zor::Array<Zor::Int> after(pinned.makeReturnable(), false);
  jint read[2] = {-1, -1};
  ASSERT_TRUE(after.copyTo(read, 2));
  EXPECT_EQ(read[0], 0);

  Zor::Array<Zor::Int> committed(after.makeReturnable(), true);
  jint values[2] = {5, 6};
  // On a pinned array copyFrom() also commits, so 5 and 6 reach Java. The element write after it
  // comes too late and needs a commit of its own.
  EXPECT_TRUE(committed.copyFrom(values, 2));
  committed[1] = 99;  // after the commit: dropped again
  Zor::Array<Zor::Int> check(committed.makeReturnable(), false);
  ASSERT_TRUE(check.copyTo(read, 2));
  EXPECT_EQ(read[0], 5);
  EXPECT_EQ(read[1], 6);
}

TEST(JavaData, AssigningAReturnedArrayPinsIt) {
  Zor::Context ctx(jvmtest::env());
  Zor::Array<Zor::Byte> holder(&ctx, 1, false);
  Zor::Array<Zor::Byte> source(&ctx, 3, false);
  jbyte bytes[3] = {7, 8, 9};
  ASSERT_TRUE(source.copyFrom(bytes, 3));
  // The assignment replaces the one-element array with the three-element one and pins it, although
  // holder was built with false. That is what allows the element read by index below.
  holder = source.makeReturnable();
  ASSERT_TRUE(holder.pinned());
  EXPECT_EQ(holder.size(), 3);
  EXPECT_EQ(holder[2], 9);
  Zor::Array<Zor::Byte> other(&ctx, 5, false);
  // The handles trade arrays: holder held three elements and other five, so the sizes must come
  // out exchanged.
  holder.swap(other);
  EXPECT_EQ(holder.size(), 5);
  EXPECT_EQ(other.size(), 3);
}

TEST(JavaData, ObjectArrays) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class stringClass(&ctx, std::string("java/lang/String"), false);
  Zor::ObjectArray array(stringClass, 2);
  ASSERT_FALSE(array == Zor::Null);
  EXPECT_EQ(array.size(), 2);
  Zor::String one(&ctx, "one");
  array.set(0, asJObject(one));
  // Indexes just outside 0 to 1 answer nullptr, with no ArrayIndexOutOfBoundsException left
  // pending.
  EXPECT_EQ(array.get(-1), nullptr);
  EXPECT_EQ(array.get(2), nullptr);
  EXPECT_FALSE(ctx.hasException());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  // An object of the fixture class, used because a String[] can't hold it: the JVM checks the
  // element type when the object is stored.
  Zor::Object wrong(Zor::InitMethod(calls, "<init>", "()V")(&ctx));
  array.set(1, wrong.reference());  // ArrayStoreException, cleared
  EXPECT_FALSE(ctx.hasException());
  EXPECT_EQ(array.get(1), nullptr);
  Zor::String first(&ctx, static_cast<void*>(array.get(0)));
  EXPECT_STREQ(first.c_str(), "one");
  Zor::ObjectArray negative(stringClass, -1);
  EXPECT_TRUE(negative == Zor::Null);
  EXPECT_FALSE(ctx.hasException());
}

TEST(JavaData, TypedArraysOfReferencesFromACall) {
  JavaDataFixture f;
  Zor::Array<Zor::String> words(
      Zor::StaticTypeMethod<Zor::Array<Zor::String>>(f.calls, "sWords", "()[Ljava/lang/String;")(&f.ctx));
  // The call's exception state is checked before words is used, because after a throw the returned
  // value would say nothing.
  ASSERT_FALSE(f.ctx.hasException());
  ASSERT_EQ(words.size(), 2);
  Zor::String second(&f.ctx, static_cast<void*>(words.get(1)));
  EXPECT_STREQ(second.c_str(), "two");
}

// Looking the classes up by name loads them if they aren't loaded yet, and the hook can swap bytes
// in at that moment. So the lookups must come before the event log is read.
TEST(JavaData, FixtureClassesRunTheBytesTheHookSwappedIn) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class viaJava(&ctx, std::string("ostrel/test/SwapJava"), false);
  Zor::Class viaNative(&ctx, std::string("ostrel/test/SwapNative"), false);
  ASSERT_FALSE(viaJava == Zor::Null);
  ASSERT_FALSE(viaNative == Zor::Null);
  EXPECT_EQ(Zor::StaticIntMethod(viaJava, "value", "()I")(&ctx), 2);  // the first build answers 1
  EXPECT_FALSE(ctx.hasException());
  EXPECT_EQ(Zor::StaticIntMethod(viaNative, "value", "()I")(&ctx), 20);  // the first build answers 10
  EXPECT_FALSE(ctx.hasException());
  // The values show which build runs, and the log shows that the agent recorded both replacements
  // as successful. indexOf() is expected to give 0 or more for an entry that is present.
  std::vector<std::string> events = jvmtest::agentEvents();
  EXPECT_GE(jvmtest::indexOf(events, "replace ostrel/test/SwapJava ok"), 0);
  EXPECT_GE(jvmtest::indexOf(events, "replace ostrel/test/SwapNative ok"), 0);
}

namespace {

// A class-file load hook call's out-parameters, freed at the end.
struct HookOutput {
  // Zero and null mean that the hook has no replacement to offer, so the tests can tell "nothing
  // committed" by data alone.
  jint length = 0;
  unsigned char* data = nullptr;
  ~HookOutput() {
    // JVMTI requires a hook's replacement buffer to come from its own allocator, so it must go
    // back through Deallocate() and not through free() or delete.
    if (data != nullptr) Zor::Context(jvmtest::env()).jvmti()->Deallocate(data);
  }
};

}  // namespace

TEST(JavaData, ClassBytesCommitRules) {
  Zor::Context ctx(jvmtest::env());
  const unsigned char loaded[4] = {0xCA, 0xFE, 0xBA, 0xBE};
  HookOutput out;
  // bytes keeps writing to out through these pointers, so out is declared first and is destroyed
  // after it.
  Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
  // The loaded bytes don't count as text yet. asString() shows them only after bytes() has made
  // the byte[] view further down.
  EXPECT_TRUE(bytes.asString().empty());
  EXPECT_TRUE(bytes.instrument());  // nothing to commit
  EXPECT_EQ(out.data, nullptr);
  // Empty replacements of both kinds are ignored, so instrument() still succeeds and leaves the
  // output null instead of committing a class of zero bytes.
  bytes = std::string();
  bytes = std::vector<unsigned char>();
  EXPECT_TRUE(bytes.instrument());
  EXPECT_EQ(out.data, nullptr);

  ASSERT_FALSE(bytes.bytes() == Zor::Null);
  EXPECT_EQ(bytes.asString(), std::string("\xCA\xFE\xBA\xBE", 4));

  bytes = std::string("native");  // drops the byte[] view
  EXPECT_EQ(bytes.asString(), "native");
  Zor::Array<Zor::Byte> java(&ctx, 2, false);
  jbyte two[2] = {'j', 'v'};
  ASSERT_TRUE(java.copyFrom(two, 2));
  bytes = java.makeReturnable();  // the Java array set last is the one committed
  ASSERT_TRUE(bytes.instrument());
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), "jv");
  EXPECT_TRUE(bytes.instrument());  // committed already: nothing changes
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), "jv");

  // Setting a new replacement after a commit makes the next instrument() commit again. out.data
  // then points to the new buffer, and that last one is what HookOutput frees.
  bytes = std::string("second");  // a second commit frees the first buffer
  ASSERT_TRUE(bytes.instrument());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), "second");
  EXPECT_FALSE(ctx.hasException());
}

// A written class handed over as a vector is taken, not copied, and then
// behaves as any native replacement: the byte[] view and asString() show it,
// a later replacement of either kind supersedes it, and it is what the hook
// commits.
TEST(JavaData, ClassBytesTakeAWrittenVectorOver) {
  Zor::Context ctx(jvmtest::env());
  const unsigned char loaded[4] = {0xCA, 0xFE, 0xBA, 0xBE};
  const auto text = [](const unsigned char* data, jint length) {
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  };
  // Builds a new vector on each call, because an assignment takes the buffer away from the vector
  // it is given.
  const auto written = [] { return std::vector<unsigned char>{'w', 'r', 'i', 't'}; };
  // Runs the commit and returns what the hook would hand to the JVM, or "(none)" when the output
  // stayed null. Each block below has its own HookOutput, so a commit can't show up in the next
  // case.
  const auto committed = [&](Zor::ClassBytes& bytes, HookOutput& out) {
    EXPECT_TRUE(bytes.instrument());
    return out.data == nullptr ? std::string("(none)") : text(out.data, out.length);
  };

  {  // committed as taken, the vector's own buffer moved in
    HookOutput out;
    Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
    std::vector<unsigned char> v = written();
    bytes = std::move(v);
    // The source being empty is the sign that its buffer was taken over; a copying assignment
    // would leave the four bytes in v.
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(committed(bytes, out), "writ");
  }
  {  // an empty vector changes nothing
    HookOutput out;
    Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
    bytes = std::vector<unsigned char>();
    EXPECT_TRUE(bytes.asString().empty());
    EXPECT_EQ(committed(bytes, out), "(none)");
  }
  {  // seen by asString() and by the byte[] view
    HookOutput out;
    Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
    bytes = written();
    EXPECT_EQ(bytes.asString(), "writ");
    EXPECT_EQ(committed(bytes, out), "writ");
  }
  {
    HookOutput out;
    Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
    bytes = written();
    // The view is asked for after the replacement was set, so it has to be made from "writ" and
    // not from the four loaded bytes.
    Zor::Array<Zor::Byte>& view = bytes.bytes();
    ASSERT_FALSE(view == Zor::Null);
    jbyte seen[4] = {};
    ASSERT_EQ(view.size(), 4);
    ASSERT_TRUE(view.copyTo(seen, 4));
    EXPECT_EQ(text(reinterpret_cast<const unsigned char*>(seen), 4), "writ");
  }
  {  // a native text set later supersedes it
    HookOutput out;
    Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
    bytes = written();
    bytes = std::string("later");
    EXPECT_EQ(bytes.asString(), "later");
    EXPECT_EQ(committed(bytes, out), "later");
  }
  {  // and so does a Java array
    HookOutput out;
    Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
    bytes = written();
    Zor::Array<Zor::Byte> java(&ctx, 2, false);
    jbyte two[2] = {'j', 'v'};
    ASSERT_TRUE(java.copyFrom(two, 2));
    bytes = java.makeReturnable();
    EXPECT_EQ(committed(bytes, out), "jv");
  }
  {  // it supersedes a Java array's view set before it
    HookOutput out;
    Zor::ClassBytes bytes(&ctx, 4, loaded, &out.length, &out.data);
    // Makes the view of the loaded bytes first. If the vector assignment didn't drop it,
    // asString() would go on answering from that view.
    ASSERT_FALSE(bytes.bytes() == Zor::Null);
    bytes = written();
    EXPECT_EQ(bytes.asString(), "writ");
    EXPECT_EQ(committed(bytes, out), "writ");
  }
  EXPECT_FALSE(ctx.hasException());
}
