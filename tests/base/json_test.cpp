#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::json {
namespace {

TEST(JsonNumber, MatchesGoEncoding) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},
      {-3, "-3"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {12345678901234567168.0, "12345678901234567000"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {-2.5e-8, "-2.5e-8"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.want) << c.want;
}

TEST(JsonNumber, NonFiniteIsNull) {
  EXPECT_EQ(number(std::nan("")), "null");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonString, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", "\"\\u2028 \\u2029\""},
      {"中文", "\"中文\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xc3", "\"\\ufffd\""},              // truncated sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},   // overlong
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(JsonWriter, NestedObjectsListsAndCommas) {
  Writer w;
  std::vector<int64_t> empty;
  std::vector<double> nums{1, 0.5};
  w.beginObject()
      .field("a", 1)
      .field("b", "x")
      .key("c")
      .list(empty)
      .key("d")
      .list<int>(nullptr)
      .key("e")
      .list(nums)
      .key("m")
      .beginObject()
      .key("1234")
      .beginObject()
      .field("ok", true)
      .endObject()
      .field("99", false)
      .endObject()
      .key("arr")
      .beginArray()
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .null()
      .endArray()
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"a":1,"b":"x","c":[],"d":null,"e":[1,0.5],"m":{"1234":{"ok":true},"99":false},)"
            R"("arr":[{},[],null]})");
}

TEST(JsonRead, ParsesAndFallsBack) {
  auto j = parse(R"({"s":"v","n":1.5,"i":7,"b":true})");
  ASSERT_TRUE(j);
  EXPECT_EQ(getString(*j, "s"), "v");
  EXPECT_EQ(getNumber(*j, "n"), 1.5);
  EXPECT_EQ(getInt(*j, "i"), 7);
  EXPECT_TRUE(getBool(*j, "b"));
  EXPECT_EQ(getString(*j, "n", "fb"), "fb");
  EXPECT_FALSE(parse("{broken"));
}

}  // namespace
}  // namespace vesk::json
