#include "stats/NameParts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace name_parts_test {

struct PartsRow {
  const char* name;
  bool starts;
  bool occurs;
};

NameParts sampleParts() {
  NameParts parts;
  parts.add("java/lang/invoke/LambdaForm$", false);
  parts.add("java_", false);
  parts.add("java_util_", false);  // longer than a part that ends on its path
  parts.add("Proxy", true);
  parts.add("$$$view", true);
  parts.add("CGLIB$$", false);
  return parts;
}

TEST(NameParts, APartStartsOrOccursAsItsKindAsks) {
  const NameParts parts = sampleParts();
  const std::vector<PartsRow> rows = {
      {"java/lang/invoke/LambdaForm$MH", true, true},
      {"java/lang/invoke/LambdaForm", false, false},  // the name ends inside the part
      {"java/lang/String", false, false},
      {"java_util_Map", true, true},
      {"java_", true, true},  // a plain part may be the whole name
      {"javaX", false, false},
      {"Proxy1a", true, true},
      {"ProxyF", true, true},
      {"Proxyf", true, true},
      {"ProxyG", false, false},  // not a hex digit
      {"Proxy", false, false},   // nothing after a hex-followed part
      {"Proxy\xC3\xA9", false, false},
      {"com/acme/Proxy9", false, true},
      {"com/acme/Foo$$$view1", false, true},
      {"com/acme/Foo$$$viewer", false, true},
      {"com/acme/Foo$$$view", false, false},
      {"com/acme/Foo$$$viewX$$$view2", false, true},  // past an occurrence without a digit
      {"com/acme/Foo$$$viewX$$$view", false, false},
      {"com/acme/Foo$$EnhancerByCGLIB$$abc", false, true},
      {"com/acme/CGLIB$", false, false},
      {"", false, false},
  };
  for (const PartsRow& row : rows) {
    EXPECT_EQ(parts.starts(row.name), row.starts) << row.name;
    EXPECT_EQ(parts.occurs(row.name), row.occurs) << row.name;
  }
}

TEST(NameParts, EmptyPartsAndClear) {
  NameParts parts;
  EXPECT_FALSE(parts.starts("a"));
  EXPECT_FALSE(parts.occurs("a"));
  parts.add("", true);  // ignored
  EXPECT_FALSE(parts.starts("1"));
  EXPECT_FALSE(parts.occurs("x1"));
  parts.add("", false);  // starts and occurs in every name
  EXPECT_TRUE(parts.starts(""));
  EXPECT_TRUE(parts.occurs("anything"));
  parts.clear();
  EXPECT_FALSE(parts.starts("anything"));
  parts.add("b", false);
  EXPECT_FALSE(parts.starts("ab"));
  EXPECT_TRUE(parts.occurs("ab"));
}

}  // namespace name_parts_test
