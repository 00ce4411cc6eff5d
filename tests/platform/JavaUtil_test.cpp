/*
 * Checks string helpers that convert between the written forms of a Java class name and recognise
 * the names given to lambda and hidden classes. The helpers are static and the expectations depend
 * on the argument alone, so rows can be added in any order.
 */
#include "platform/JavaUtil.h"

#include <gtest/gtest.h>

// The L and ; wrapper is removed only when both are present, so "L" stays and "L;" becomes empty;
// an array descriptor keeps its form. toSimpleClassName cuts at slashes, not dots.
TEST(JavaUtil, ClassNameForms) {
  EXPECT_EQ(JavaUtil::toInternalClassName("java.lang.String"), "java/lang/String");
  struct Case {
    const char* text;
    bool dotted;
    const char* expected;
  } cases[] = {
      {"Ljava/lang/String;", true, "java.lang.String"},
      {"Ljava/lang/String;", false, "java/lang/String"},
      {"[Ljava/lang/String;", false, "[Ljava/lang/String;"},
      {"java/lang/String", true, "java.lang.String"},
      {"L", false, "L"},
      {"L;", false, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JavaUtil::classNameFromThing(c.text, c.dotted), c.expected) << c.text;
  }
  EXPECT_EQ(JavaUtil::toSimpleClassName("java/lang/String"), "String");
  EXPECT_EQ(JavaUtil::toSimpleClassName("java.lang.String"), "java.lang.String");
  EXPECT_EQ(JavaUtil::toSimpleClassName("Main"), "Main");
}

// The last "$Lambda$" decides: digits, a slash and one more digit must follow it. So "14/1x"
// passes, while "14/x1" and a name with a later bare marker do not.
TEST(JavaUtil, LambdaGeneratedClassNames) {
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"com/acme/Main$$Lambda$14/1234", true},
      {"com/acme/Main$$Lambda$14/0x0000000800c02000", true},
      {"com/acme/Main$$Lambda$14/1x", true},
      {"com/acme/Main$$Lambda$14", false},
      {"com/acme/Main$$Lambda/0x0000000800c02000", false},
      {"com/acme/Main$$Lambda$14/", false},
      {"com/acme/Main$$Lambda$14/x1", false},
      {"com/acme/Main$$Lambda$/1", false},
      {"com/acme/Main$$Lambda$14x/1", false},
      {"com/acme/Main", false},
      // A class whose own name holds the marker: its lambdas still count.
      {"com/acme/My$Lambda$Helper$$Lambda$3/99", true},
      {"com/acme/My$Lambda$1/2$Inner", true},
      {"com/acme/Main$$Lambda$14/1234$Lambda$x", false},
      // The marker at the very start, and two that share their '$'.
      {"$Lambda$1/2", true},
      {"Lambda$1/2", false},
      {"a$Lambda$Lambda$5/1", true},
      {"a$Lambda$5/1$Lambda$", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JavaUtil::isLambdaGeneratedClassName(c.name), c.expected) << c.name;
  }
}

// What follows the last dot must begin with "0x", hence "a.0x.b" fails.
TEST(JavaUtil, HiddenClasses) {
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"com/acme/Main$$Lambda/0x0000000800c02000", false},
      {"com.acme.Main$$Lambda.0x0000000800c02000", true},
      {"com/acme/Main.0x1f", true},
      {"com/acme/Main.Inner", false},
      {"a.0x.b", false},
      {"com/acme/Main.0", false},
      {"com/acme/Main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JavaUtil::isJavaHiddenClass(c.name), c.expected) << c.name;
}
