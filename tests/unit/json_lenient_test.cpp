#include <gtest/gtest.h>

#include "json_lenient.h"

using nv::json::Json;

TEST(JsonLenient, ParseObjectRefusesNonObjects) {
  EXPECT_TRUE(nv::json::parseObject("{\"a\":1}\n  "));
  for (const char* t : {"null", "[]", "3", "\"x\"", "{", "", "{\"a\":1}x"})
    EXPECT_FALSE(nv::json::parseObject(t)) << t;
}

TEST(JsonLenient, KeysMatchCaseInsensitivelyExactPreferred) {
  auto o = *nv::json::parseObject(R"({"TYPE":"a","type":"b","Name":"n"})");
  EXPECT_EQ(nv::json::getString(o, "type"), "b");
  EXPECT_EQ(nv::json::getString(o, "name"), "n");
  EXPECT_EQ(nv::json::getString(o, "NAME"), "n");
}

TEST(JsonLenient, MistypedAndMissingReadEmpty) {
  auto o = *nv::json::parseObject(R"({"s":5,"n":"7","b":1,"f":65.9,"neg":-3.7,"big":1e300})");
  EXPECT_EQ(nv::json::getString(o, "s"), "");
  EXPECT_EQ(nv::json::getNumber(o, "n"), 0);
  EXPECT_FALSE(nv::json::getBool(o, "b"));
  EXPECT_EQ(nv::json::getInt(o, "f"), 65);
  EXPECT_EQ(nv::json::getInt(o, "neg"), -3);
  EXPECT_EQ(nv::json::getInt(o, "big"), INT64_MAX);
  EXPECT_EQ(nv::json::getInt(o, "missing"), 0);
}

TEST(JsonLenient, PlainForm) {
  auto o = *nv::json::parseObject(R"({"s":"x","t":true,"f":false,"z":null,"i":3,"d":2.5,"a":[1]})");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "s")), "x");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "t")), "true");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "f")), "false");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "z")), "<nil>");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "missing")), "<nil>");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "i")), "3");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "d")), "2.5");
  EXPECT_EQ(nv::json::plainForm(nv::json::findKey(o, "a")), "[1]");
}

TEST(JsonLenient, StrictStringRefusesOtherTypes) {
  auto o = *nv::json::parseObject(R"({"a":"x","b":5,"c":null})");
  std::string out = "old";
  EXPECT_TRUE(nv::json::readStrictString(o, "a", out));
  EXPECT_EQ(out, "x");
  EXPECT_FALSE(nv::json::readStrictString(o, "b", out));
  EXPECT_TRUE(nv::json::readStrictString(o, "c", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(nv::json::readStrictString(o, "missing", out));
}
