/*
 * Pins down a JSON value that builds documents in memory and writes them as compact or indented
 * text. A new Json is null and takes its kind from use: a string key makes it an object, an index
 * or add() makes it an array. Copying, assigning and adding transfer the content and leave the
 * source null, so content is never shared between two values. The references that operator[],
 * field() and add() return lead into the document itself, which is how nested parts are filled in
 * place.
 */
#include "platform/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Doubles are written with six decimals, so 1e-7 comes out as zero; NaN and the infinities become
// null because JSON has no number for them. Integers keep full 64-bit precision at both extremes.
TEST(Json, ScalarsSerialize) {
  struct Case {
    Json value;
    const char* expected;
  };
  Case cases[] = {
      {Json(), "null"},
      {Json(2.5), "2.500000"},
      {Json(1.5), "1.500000"},
      {Json(0.0), "0.000000"},
      {Json(1e-7), "0.000000"},
      {Json(-3.25), "-3.250000"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(-std::numeric_limits<double>::infinity()), "null"},
      {Json(-5), "-5"},
      {Json(std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
      {Json(4294967295u), "4294967295"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json("text"), "\"text\""},
      {Json(std::string("x")), "\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.serialize(), c.expected);
  EXPECT_EQ(Json(-1).kind(), Json::INT64);
  EXPECT_EQ(Json(7u).kind(), Json::UINT64);
  EXPECT_EQ(Json(7u).asUint64(), 7u);
  // An int is sign-extended, an unsigned int zero-extended.
  EXPECT_EQ(Json(-1).asInt64(), -1);
}

TEST(Json, EscapesStringsAndKeys) {
  EXPECT_EQ(Json::escapeString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Json::escapeString("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
  // The length is given because the text ends in a null byte, which a plain C string would lose.
  EXPECT_EQ(Json::escapeString(std::string("\x01\x1f\0", 3)), "\"\\u0001\\u001f\\u0000\"");
  // UTF-8 bytes and 0x7f pass through unescaped; JSON requires escapes only below 0x20, for the
  // quote and for the backslash.
  EXPECT_EQ(Json::escapeString("caf\xc3\xa9 \x7f"), "\"caf\xc3\xa9 \x7f\"");

  Json doc;
  doc["say \"hi\"\\"] = Json("v\n");
  EXPECT_EQ(doc.serialize(), "{\"say \\\"hi\\\"\\\\\":\"v\\n\"}");
}

TEST(Json, CopyAssignAndAddTransfer) {
  Json five(5);
  Json copy(five);
  EXPECT_EQ(five.kind(), Json::NULL_KIND);
  EXPECT_EQ(copy.serialize(), "5");

  Json assigned("s");
  assigned = copy;
  EXPECT_EQ(copy.kind(), Json::NULL_KIND);
  EXPECT_EQ(assigned.serialize(), "5");

  Json array;
  Json element("e");
  Json& added = array.add(element);
  EXPECT_EQ(element.kind(), Json::NULL_KIND);
  EXPECT_EQ(added.serialize(), "\"e\"");

  Json target(1);
  Json::move(target, assigned);
  EXPECT_EQ(target.serialize(), "5");
  EXPECT_EQ(assigned.size(), 0u);

  Json::free(target);
  EXPECT_EQ(target.kind(), Json::NULL_KIND);
}

TEST(Json, TransferFromInsideItself) {
  Json doc;
  doc["inner"]["deep"] = Json(1);
  // The source lives inside the target, so its content has to be detached before the target's old
  // content is destroyed.
  doc = doc["inner"];
  EXPECT_EQ(doc.serialize(), "{\"deep\":1}");

  Json list;
  list.add(Json("a"));
  // The transfer leaves null in slot 0 and the text lands in slot 1.
  list.add(list[0]);  // the element is taken out before the array grows
  EXPECT_EQ(list.serialize(), "[null,\"a\"]");
}

TEST(Json, ArraysByIndex) {
  Json value;
  // Indexing past the end grows the array: index 3 on a null value makes four elements, the
  // untouched ones null.
  Json& last = value[3];
  last = Json(true);
  EXPECT_EQ(value.serialize(), "[null,null,null,true]");
  EXPECT_EQ(value.size(), 4u);

  Json object;
  object["k"] = Json(1);
  object[1UL] = Json(2);  // an object is discarded first
  EXPECT_EQ(object.serialize(), "[null,2]");
  EXPECT_EQ(Json().add().kind(), Json::NULL_KIND);
}

// Both key types reach the same entry, and output is sorted by key, not by insertion: k, b, a is
// written as a, b, k.
TEST(Json, ObjectsByKey) {
  Json doc;
  Json& first = doc.field("k");
  Json& again = doc.field(std::string("k"));
  EXPECT_EQ(&first, &again);
  doc["b"] = Json(1);
  doc["a"] = Json(2);
  EXPECT_EQ(doc.serialize(), "{\"a\":2,\"b\":1,\"k\":null}");

  Json array;
  array.add(Json(1));
  array.field("x");  // an array is discarded first
  EXPECT_EQ(array.serialize(), "{\"x\":null}");

  Json number(3);
  number.initObject();
  EXPECT_EQ(number.serialize(), "{}");
  number.initArray();
  EXPECT_EQ(number.serialize(), "[]");
}

TEST(Json, Sizes) {
  Json object;
  // The lookup alone creates the entry, with a null value.
  object["a"];
  object["b"];
  EXPECT_EQ(object.size(), 2u);
  EXPECT_EQ(Json("s").size(), 1u);
  EXPECT_EQ(Json(1.0).size(), 1u);
  EXPECT_EQ(Json(false).size(), 1u);
  EXPECT_EQ(Json().size(), 0u);
}

TEST(Json, PrettyPrint) {
  Json empty;
  empty.initObject();
  EXPECT_EQ(empty.prettyPrint("  "), "{\n\n}");

  Json doc;
  doc["b"].add(Json(1));
  doc["b"].add(Json("x"));
  doc["a"] = Json(true);
  EXPECT_EQ(doc.prettyPrint("  "),
            "{\n"
            "  \"a\" : true,\n"
            "  \"b\" : [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Json(3).prettyPrint("  "), "3");
}

TEST(Json, NestedDocument) {
  Json doc;
  Json& frames = doc["frames"];
  for (int i = 0; i < 3; ++i) {
    // The element is fetched anew in each round, so no reference to one is used after a later
    // add() has grown the array.
    Json& frame = frames.add();
    frame["line"] = Json(i);
    frame["locals"]["name"] = Json("v" + std::to_string(i));
  }
  EXPECT_EQ(doc.serialize(),
            "{\"frames\":[{\"line\":0,\"locals\":{\"name\":\"v0\"}},"
            "{\"line\":1,\"locals\":{\"name\":\"v1\"}},"
            "{\"line\":2,\"locals\":{\"name\":\"v2\"}}]}");
}
