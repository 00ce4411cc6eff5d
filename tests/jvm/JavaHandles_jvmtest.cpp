// Classes, loaders, JVMTI result lists, methods with typed calls and fields
// on a real JVM, against the fixture class ostrel.test.Calls.

#include "JvmTest.h"

#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/Field.h"
#include "jvm/Loader.h"
#include "jvm/Method.h"
#include "jvm/String.h"
#include "jvm/Thread.h"
#include "platform/FailedStorageLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {

// The reference still belongs to s, so the result is good only as long as s lives.
jobject text(Zor::String& s) {
  return static_cast<jobject>(static_cast<void*>(s));
}

// The pending exception's class name; clears it.
std::string takeException(Zor::Context* ctx) {
  // Returns an empty string when nothing is pending. Otherwise the exception is cleared before its
  // type is asked for, because JNI allows just a few calls while one is pending; the jthrowable
  // reference stays usable after the clear.
  JNIEnv* jni = ctx->jni();
  jthrowable pending = jni->ExceptionOccurred();
  if (pending == nullptr) return "";
  jni->ExceptionClear();
  Zor::Object thrown(ctx, pending, true);
  return thrown.type().internalName();
}

// Passes a typed call's result through once it is known that the call left
// no exception pending (the caller's duty after every typed call).
template <class T>
T ok(Zor::Context* ctx, T value) {
  // The typed call is an argument, so it has finished before this check runs. The value is
  // returned even when the check fails, and the caller's comparison is then reported as well.
  EXPECT_FALSE(ctx->hasException());
  return value;
}

}  // namespace

TEST(JavaHandles, ClassFactsOfARealClass) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  ASSERT_FALSE(calls == Zor::Null);
  // name() is the descriptor form with 'L' and ';', while internalName() is the same name without
  // them.
  EXPECT_STREQ(calls.name(), "Lostrel/test/Calls;");
  EXPECT_EQ(calls.internalName(), "ostrel/test/Calls");
  EXPECT_EQ(calls.modifiers() & 0x0001, 0x0001);  // public
  EXPECT_STREQ(calls.sourceFileName(), "Calls.java");
  EXPECT_FALSE(calls.isArray());
  EXPECT_EQ(calls.super().internalName(), "java/lang/Object");
  EXPECT_FALSE(calls.constPool() == Zor::Null);
  EXPECT_GT(calls.constPool().count(), 10);
  Zor::Class runnable(&ctx, std::string("java/lang/Runnable"), false);
  // The receiver is the wider type: a Runnable variable can hold a Calls object, but not the other
  // way round.
  EXPECT_TRUE(runnable.assignableFrom(calls));
  EXPECT_FALSE(calls.assignableFrom(runnable));
  // The third argument asks for a global reference. Comparing it with the local one below shows
  // that == compares the classes and not the reference values, which differ here.
  Zor::Class global(&ctx, std::string("ostrel/test/Calls"), true);
  EXPECT_EQ(jvmtest::env()->GetObjectRefType(global.reference()), JNIGlobalRefType);
  EXPECT_NE(global.key(), nullptr);
  EXPECT_TRUE(global == calls);
  Zor::Class ints(&ctx, std::string("[I"), false);
  EXPECT_TRUE(ints.isArray());
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}

TEST(JavaHandles, SuperOfObjectAndOfAnInterfaceIsInvalidWithNothingPending) {
  Zor::Context ctx(jvmtest::env());
  for (const char* name : {"java/lang/Object", "java/lang/Runnable"}) {
    Zor::Class cls(&ctx, std::string(name), false);
    // The addresses are compared, so super() has to give the shared invalid object itself. It is
    // asked twice because the second answer must be the same as the first and also leave nothing
    // pending.
    EXPECT_EQ(&cls.super(), &Zor::Class::invalid) << name;
    EXPECT_EQ(&cls.super(), &Zor::Class::invalid) << name;
    EXPECT_FALSE(jvmtest::env()->ExceptionCheck()) << name;
  }
}

TEST(JavaHandles, MissingClassesAndMembersLeaveNothingPending) {
  Zor::Context ctx(jvmtest::env());
  // A failed JNI lookup raises a Java error such as NoClassDefFoundError. The wrapper has to clear
  // it, since a pending one would spoil the JNI calls that follow.
  Zor::Class missing(&ctx, std::string("ostrel/test/NoSuchClass"), true);
  EXPECT_TRUE(missing == Zor::Null);
  EXPECT_FALSE(jvmtest::env()->ExceptionCheck());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  EXPECT_TRUE(calls.field("nope", "I") == Zor::Null);
  EXPECT_TRUE(calls.staticField("base", "I") == Zor::Null);  // not static
  EXPECT_TRUE(calls.method("nope", "()V") == Zor::Null);
  EXPECT_TRUE(calls.staticMethod("add", "(II)I") == Zor::Null);  // not static
  // One check after four failed lookups is enough, because an exception left by one of them would
  // still be pending here unless a later one cleared it.
  EXPECT_FALSE(jvmtest::env()->ExceptionCheck());
}

TEST(JavaHandles, BootstrapLoaderIsNullAndEqualsInvalid) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class string(&ctx, std::string("java/lang/String"), false);
  Zor::Loader& boot = string.loader();
  // The bootstrap loader is null in Java, so a Null handle is the right answer here and not a
  // failure. It compares equal to Loader::invalid but is a different object, so only the address
  // tells the two apart.
  EXPECT_TRUE(boot == Zor::Null);
  EXPECT_NE(&boot, &Zor::Loader::invalid);  // a real answer, not the failure marker
  EXPECT_TRUE(boot == Zor::Loader::invalid);
  // A null loader has no object whose class could be asked for, so type() falls back to the
  // invalid class.
  EXPECT_EQ(&boot.type(), &Zor::Class::invalid);

  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  Zor::Class probe(&ctx, std::string("ostrel/test/Probe"), false);
  EXPECT_FALSE(calls.loader() == Zor::Null);
  EXPECT_TRUE(calls.loader() == probe.loader());  // two references, one loader
  EXPECT_FALSE(calls.loader() == boot);
  // A copied loader must name the same Java loader as its source and still be able to find its own
  // type.
  Zor::Loader copy(calls.loader());
  EXPECT_TRUE(copy == calls.loader());
  EXPECT_EQ(copy.type().internalName().find("ClassLoader") != std::string::npos ||
                copy.type().internalName().find("Loader") != std::string::npos,
            true);
}

TEST(JavaHandles, LoaderIdsComeFromTheRegisteredFunction) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class string(&ctx, std::string("java/lang/String"), false);
  // Without a registered function the id is -1. This relies on the tests that register one setting
  // it back to nullptr at their end.
  EXPECT_EQ(string.loader().id(), -1);
  Zor::Loader::registerGetIdCallback([](Zor::Loader& l) { return l == Zor::Null ? -2 : 5; });
  // The same class handle answered -1 a moment ago, so an id given without a function must not be
  // kept as the loader's answer.
  EXPECT_EQ(string.loader().id(), -2);
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  EXPECT_EQ(calls.loader().id(), 5);
  // The function is shared by all loaders in the process, so it is removed before another test can
  // see it.
  Zor::Loader::registerGetIdCallback(nullptr);
}

TEST(JavaHandles, LocationComesFromTheAgentsJavaSide) {
  Zor::Context ctx(jvmtest::env());
  {
    Zor::Class early(&ctx, std::string("ostrel/test/Calls"), false);
    // This part runs only when no earlier test has bound the Java side. It shows that an empty
    // location is remembered by the handle: early keeps "" even after initialize() succeeds.
    if (!Zor::Classes::__ClassUtil::_initialized) {
      EXPECT_EQ(early.location(), "");  // not bound yet: empty for good
      ASSERT_TRUE(Zor::Class::initialize(&ctx));
      EXPECT_EQ(early.location(), "");
    }
  }
  // A new handle is needed, because early may already hold the empty answer it got before the
  // binding.
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  const std::string& where = calls.location();
  EXPECT_NE(where.find("probe-classes"), std::string::npos) << where;
  Zor::Class string(&ctx, std::string("java/lang/String"), false);
  EXPECT_EQ(string.location(), "");  // no code source for the bootstrap loader
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}

// A class of the bootstrap loader is answered without the Java side: the
// answer must still be the Java side's own, for the JDK's classes, a jar
// appended to the boot class path, the platform loader and the application's.
TEST(JavaHandles, LocationIsTheJavaSidesAnswerForEveryLoader) {
  JNIEnv* jni = jvmtest::env();
  Zor::Context ctx(jni);
  // Binds the Java side here, so the test doesn't depend on which tests ran before it.
  ASSERT_TRUE(Zor::Class::initialize(&ctx));
  // The expected answers are fetched with plain JNI calls and not through Zor::Class, so a wrong
  // shortcut in location() can't also change what it is compared with.
  jclass util = jni->FindClass("com/dunmere/lorvik/agent/a/CU");
  ASSERT_NE(util, nullptr);
  jmethodID codeSource =
      jni->GetStaticMethodID(util, "a", "(Ljava/lang/String;Ljava/lang/ClassLoader;)Ljava/lang/String;");
  ASSERT_NE(codeSource, nullptr);
  struct Case {
    const char* name;
    bool expectLocation;
  };
  const Case cases[] = {
      {"java/lang/String", false},               // the JDK's, bootstrap loader
      {"com/dunmere/lorvik/agent/a/CU", false},  // appended to the boot class path
      {"java/sql/Date", true},                   // platform loader: "jrt:/java.sql"
      {"ostrel/test/Calls", true},               // application loader
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zor::Class cls(&ctx, std::string(c.name), false);
    ASSERT_NE(cls, Zor::Null);
    jstring name = jni->NewStringUTF(c.name);
    // Passes the class name with slashes and the loader object, which is null for the bootstrap
    // loader. The exception check must come before the answer is used.
    auto answer = static_cast<jstring>(
        jni->CallStaticObjectMethod(util, codeSource, name, static_cast<jobject>(cls.loader().reference())));
    ASSERT_FALSE(jni->ExceptionCheck());
    // Stays empty when Java answers null, which is how location() reports that there is no code
    // source.
    std::string expected;
    if (answer != nullptr) {
      const char* chars = jni->GetStringUTFChars(answer, nullptr);
      // The characters are copied into the std::string before they are released, because the
      // pointer is no longer valid afterwards.
      expected = chars;
      jni->ReleaseStringUTFChars(answer, chars);
      jni->DeleteLocalRef(answer);
    }
    jni->DeleteLocalRef(name);
    EXPECT_EQ(cls.location(), expected);
    // Guards against an empty match: if Java and location() both answered "" for a class that must
    // have a location, the comparison above would pass and this one fails.
    EXPECT_EQ(!expected.empty(), c.expectLocation) << expected;
  }
  jni->DeleteLocalRef(util);
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}

TEST(JavaHandles, LoadedClassesAndCurrentThreads) {
  Zor::Context ctx(jvmtest::env());
  {
    Zor::LoadedClasses loaded(&ctx);
    EXPECT_GT(loaded.size(), 100);
    bool sawString = false;
    // Walks the whole list without stopping at the first hit, so the iterator is used up to its
    // end.
    for (Zor::Class& cls : loaded) sawString = sawString || cls.internalName() == "java/lang/String";
    EXPECT_TRUE(sawString);
  }
  Zor::CurrentThreads threads(&ctx);
  ASSERT_GT(threads.size(), 0);
  std::vector<int> forward, reverse;
  std::set<std::string> names;
  for (auto it = threads.begin(); it != threads.end(); ++it) {
    forward.push_back(it.index());
    names.insert(it->name());
  }
  // Each index is put in front, so a backward walk builds the forward order: visiting 2, 1, 0
  // gives 2, then 1 2, then 0 1 2. A skipped or repeated element in either direction breaks the
  // match.
  for (auto it = threads.rbegin(); it != threads.rend(); ++it) reverse.insert(reverse.begin(), it.index());
  EXPECT_EQ(forward, reverse);
  EXPECT_EQ(names.count("main"), 1u);
}

TEST(JavaHandles, FieldAndMethodListsOfAClass) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  std::set<std::string> fields, methods;
  for (Zor::Field& f : calls.fields()) fields.insert(std::string(f.name()) + ":" + f.desc());
  for (Zor::Method& m : calls.methods()) methods.insert(std::string(m.name()) + m.desc());
  // The whole set is compared, static and instance fields alike, so adding a field to the fixture
  // class means extending this list. The methods are only looked up one by one, so more of them
  // may be added freely.
  EXPECT_EQ(fields,
            (std::set<std::string>{"base:I", "ch:C", "flag:Z", "counter:J", "label:Ljava/lang/String;"}));
  EXPECT_EQ(methods.count("add(II)I"), 1u);
  EXPECT_EQ(methods.count("<init>(I)V"), 1u);
  // Comparing addresses shows that the second call returns the same list object instead of a newly
  // built one.
  EXPECT_EQ(&calls.fields(), &calls.fields());  // asked once
}

TEST(JavaHandles, MethodFacts) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  Zor::Method add = calls.method("add", "(II)I");
  ASSERT_FALSE(add == Zor::Null);
  EXPECT_STREQ(add.name(), "add");
  EXPECT_STREQ(add.desc(), "(II)I");
  // The whole value is compared and not just one bit, so add must be public with no other modifier
  // set.
  EXPECT_EQ(add.modifiers(), 0x0001);
  EXPECT_FALSE(add.isNative());
  EXPECT_FALSE(add.byteCode() == Zor::Null);
  EXPECT_GT(add.byteCode().length(), 3);
  EXPECT_EQ(&add.declaringClass(), &calls);  // bound with its class
  EXPECT_NE(add.key(), nullptr);
  // Built from the bare method id, with no class given, so the declaring class has to be fetched
  // from the JVM. The result still equals add, because both name the same Java method.
  Zor::Method byId(&ctx, add.id());  // fetches and owns its class
  EXPECT_EQ(byId.declaringClass().internalName(), "ostrel/test/Calls");
  EXPECT_TRUE(byId == add);
  // The method is turned into a SharedMethod and back, and the handle made from it must still name
  // the same Java method.
  Zor::SharedMethod shared = add.makeSharable();
  Zor::Method again(&ctx, shared);
  EXPECT_TRUE(again == add);
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}

TEST(JavaHandles, TypedCallsOfEveryResultKind) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  Zor::InitMethod create(calls, "<init>", "(I)V");
  ASSERT_FALSE(create == Zor::Null);
  // The 5 given to the constructor counts in the checks below: add(1, 2) must give 8, which is 5 +
  // 1 + 2, so the call has to reach this very object.
  Zor::Object obj(create(&ctx, 5));
  ASSERT_FALSE(ctx.hasException());
  ASSERT_FALSE(obj == Zor::Null);

  EXPECT_TRUE(ok(&ctx, Zor::MemberBooleanMethod(calls, "isPositive", "(I)Z")(obj, nullptr, 4)));
  EXPECT_FALSE(ok(&ctx, Zor::MemberBooleanMethod(calls, "isPositive", "(I)Z")(obj, nullptr, -4)));
  EXPECT_EQ(ok(&ctx, Zor::MemberByteMethod(calls, "negate", "(B)B")(obj, nullptr, 7)), -7);
  EXPECT_EQ(ok(&ctx, Zor::MemberShortMethod(calls, "twice", "(S)S")(obj, nullptr, 300)), 600);
  EXPECT_EQ(ok(&ctx, Zor::MemberCharMethod(calls, "next", "(C)C")(obj, nullptr, 'a')), 'b');
  EXPECT_EQ(ok(&ctx, Zor::MemberIntMethod(calls, "add", "(II)I")(obj, nullptr, 1, 2)), 8);
  // The product is 2 to the 41st, too large for 32 bits, so an argument or result cut to an int
  // would show.
  EXPECT_EQ(
      ok(&ctx, Zor::MemberLongMethod(calls, "mul", "(JJ)J")(obj, nullptr, jlong(1) << 20, jlong(1) << 21)),
      jlong(1) << 41);
  // 3.0 is a double, as C++ passes float values to variadic functions, and the Java method still
  // has to receive a proper float.
  EXPECT_FLOAT_EQ(ok(&ctx, Zor::MemberFloatMethod(calls, "half", "(F)F")(obj, nullptr, 3.0)), 1.5f);
  // Arguments of different kinds and sizes in one call: 0.25 + 2 + 3 is 5.25, and one argument
  // read at the wrong width would change the sum. The jlong cast matters because a plain 3 would
  // be passed as an int.
  EXPECT_DOUBLE_EQ(ok(&ctx, Zor::MemberDoubleMethod(calls, "mix", "(DIJ)D")(obj, nullptr, 0.25, 2, jlong(3))),
                   5.25);
  // A void call has no result to compare, so its effect is read back: the greeting further down
  // must end in the stored 11.
  Zor::MemberVoidMethod(calls, "store", "(I)V")(obj, nullptr, 11);
  ASSERT_FALSE(ctx.hasException());
  Zor::String who(&ctx, "you");
  Zor::String greeting(Zor::MemberTypeMethod<Zor::String>(
      calls, "greet", "(Ljava/lang/String;)Ljava/lang/String;")(obj, nullptr, text(who)));
  ASSERT_FALSE(ctx.hasException());
  EXPECT_STREQ(greeting.c_str(), "hello you 11");

  EXPECT_TRUE(ok(&ctx, Zor::StaticBooleanMethod(calls, "sNot", "(Z)Z")(&ctx, JNI_FALSE)));
  EXPECT_EQ(ok(&ctx, Zor::StaticByteMethod(calls, "sByte", "(B)B")(&ctx, -128)), 127);
  EXPECT_EQ(ok(&ctx, Zor::StaticShortMethod(calls, "sShort", "(S)S")(&ctx, 12)), -12);
  EXPECT_EQ(ok(&ctx, Zor::StaticCharMethod(calls, "sChar", "(C)C")(&ctx, 'q')), 'Q');
  EXPECT_EQ(ok(&ctx, Zor::StaticIntMethod(calls, "sInt", "(II)I")(&ctx, 6, 7)), 42);
  EXPECT_EQ(ok(&ctx, Zor::StaticLongMethod(calls, "sLong", "(J)J")(&ctx, jlong(3))), jlong(3) << 33);
  EXPECT_FLOAT_EQ(ok(&ctx, Zor::StaticFloatMethod(calls, "sFloat", "(F)F")(&ctx, 0.5)), 2.0f);
  EXPECT_DOUBLE_EQ(ok(&ctx, Zor::StaticDoubleMethod(calls, "sDouble", "(D)D")(&ctx, 2.5)), -2.5);
  Zor::StaticVoidMethod(calls, "sVoid", "(J)V")(&ctx, jlong(99));
  ASSERT_FALSE(ctx.hasException());
  // Reading the static field shows that sVoid received 99.
  EXPECT_EQ(Zor::StaticLongField(calls, "counter", "J").get(&ctx), 99);
  Zor::String echoed(Zor::StaticTypeMethod<Zor::String>(
      calls, "sEcho", "(Ljava/lang/String;)Ljava/lang/String;")(&ctx, text(who)));
  ASSERT_FALSE(ctx.hasException());
  EXPECT_STREQ(echoed.c_str(), "you");
  {
    // A Java null is a normal result: the Returnable equals Null while no exception is pending,
    // which sets it apart from a failed call.
    Zor::Returnable<Zor::String> none =
        Zor::StaticTypeMethod<Zor::String>(calls, "sNull", "()Ljava/lang/String;")(&ctx);
    ASSERT_FALSE(ctx.hasException());
    EXPECT_TRUE(none == Zor::Null);
  }
  // A wrapper made from an existing method owns the class it fetched.
  Zor::Method found = calls.staticMethod("sInt", "(II)I");
  // Made from a method and not from calls, so the wrapper has its own class handle; the address
  // check below shows that it isn't the one of this test.
  Zor::StaticIntMethod fromMethod(found);
  EXPECT_NE(&fromMethod.declaringClass(), &calls);
  EXPECT_EQ(ok(&ctx, fromMethod(&ctx, 3, 5)), 15);
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}

TEST(JavaHandles, ACallThatThrowsLeavesTheExceptionPendingForTheCaller) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  Zor::StaticIntMethod fail(calls, "sFail", "(Ljava/lang/String;)I");
  Zor::String message(&ctx, "boom");
  jobject arg = text(message);
  // The call returns 0 when Java throws, which could also be a real answer. The caller therefore
  // has to look at the exception state and not at the value.
  int result = fail(&ctx, arg);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(Zor::ContextState::hadError(&ctx));
  // takeException() also clears the exception, which is why the context reports no error on the
  // next line.
  EXPECT_EQ(takeException(&ctx), "java/lang/IllegalStateException");
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}

TEST(JavaHandles, TypedFields) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  Zor::Object obj(Zor::InitMethod(calls, "<init>", "()V")(&ctx));
  ASSERT_FALSE(ctx.hasException());
  Zor::MemberIntField base(calls, "base", "I");
  ASSERT_FALSE(base == Zor::Null);
  // The constructor without arguments leaves base at 3. set() returns the value it stored, and the
  // second get() confirms that Java has it.
  EXPECT_EQ(base.get(obj), 3);
  EXPECT_EQ(base.set(obj, 17), 17);
  EXPECT_EQ(base.get(obj), 17);
  Zor::MemberCharField ch(calls, "ch", "C");
  EXPECT_EQ(ch.get(obj), -1);  // 0xFFFF reads sign-extended
  // Only the low 16 bits are stored, so -2 becomes 0xFFFE. The check reads the field with plain
  // JNI, where a char is unsigned, and so avoids the sign extension of get().
  ch.set(obj, -2);
  EXPECT_EQ(jvmtest::env()->GetCharField(obj.reference(), ch.id()), 0xFFFE);
  Zor::MemberBooleanField flag(calls, "flag", "Z");
  EXPECT_TRUE(flag.get(obj));
  flag.set(obj, false);
  EXPECT_FALSE(flag.get(obj));
  Zor::StaticLongField counter(calls, "counter", "J");
  counter.set(&ctx, 1234567890123ll);
  EXPECT_EQ(counter.get(&ctx), 1234567890123ll);
  // Reads a static object field without a typed wrapper. The last argument of field() asks for a
  // static one, and counter supplies the class because both fields belong to it.
  jobject label =
      Zor::ObjectFieldUtil::get(&ctx, counter.jclass(), calls.field("label", "Ljava/lang/String;", true));
  Zor::String labelText(&ctx, static_cast<void*>(label));
  EXPECT_STREQ(labelText.c_str(), "calls");
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}

TEST(JavaHandles, SetsAndVectorsOfClasses) {
  Zor::Context ctx(jvmtest::env());
  Zor::Set<Zor::Class> set;
  auto* a = new Zor::Class(&ctx, std::string("ostrel/test/Calls"), false);
  auto* b = new Zor::Class(&ctx, std::string("ostrel/test/Calls"), false);
  auto* none = new Zor::Class(&ctx);
  // A true result means that the set has taken over the pointer, so a is not deleted here. On
  // false the pointer stays with the caller, which is why b and none are deleted below.
  EXPECT_TRUE(set.insert(a));
  EXPECT_FALSE(set.insert(b));  // same class: the caller keeps it
  // A handle made with no class is refused, so the set never holds it.
  EXPECT_FALSE(set.insert(none));
  delete b;
  delete none;
  Zor::Vector<Zor::Class> vector;
  // The vector takes the class by reference and keeps a copy with its own JNI reference. Unlike
  // the set it accepts duplicates, so inserting the same class twice gives size 2.
  EXPECT_TRUE(vector.insert(*a));
  EXPECT_TRUE(vector.insert(*a));
  EXPECT_EQ(vector.size(), 2u);
  EXPECT_NE((*vector.begin())->reference(), a->reference());  // own references
  // Although it looks like a copy, this constructor moves the elements out and leaves the source
  // empty.
  Zor::Vector<Zor::Class> moved(vector);
  EXPECT_TRUE(vector.empty());
  EXPECT_EQ(moved.size(), 2u);
}

TEST(JavaHandles, FailedStorageKeysOfClassesAndMethods) {
  Zor::Context ctx(jvmtest::env());
  // Gives fixed ids so that the keys can be predicted: -2 for the bootstrap loader and 3 for the
  // others.
  Zor::Loader::registerGetIdCallback([](Zor::Loader& l) { return l == Zor::Null ? -2 : 3; });
  Zor::Class calls(&ctx, std::string("ostrel/test/Calls"), false);
  Zor::Class string(&ctx, std::string("java/lang/String"), false);
  // The loader id is part of the key, so classes of the same name from loaders with different ids
  // get different keys. A method's key adds a dot, the name and the descriptor.
  EXPECT_EQ(FailedStorageLogger::classKey(calls), "ostrel/test/Calls(3)");
  EXPECT_EQ(FailedStorageLogger::classKey(string), "java/lang/String(-2)");
  Zor::Method add(&ctx, calls.method("add", "(II)I", false));
  EXPECT_EQ(FailedStorageLogger::methodKey(add), "ostrel/test/Calls(3).add(II)I");
  // Removes the function again, since the loader id test expects -1 while none is registered.
  Zor::Loader::registerGetIdCallback(nullptr);
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
}
