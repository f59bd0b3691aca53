#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::json {
namespace {

TEST(JsonNumber, MatchesGoEncoding) {
  // Plain decimals are used from 1e-6 up to below 1e21, with exponent form outside that range. The
  // digits are the shortest that read back as the same double, which is why 12345678901234567168
  // prints ending in 000.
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
      {"\xc3", "\"\\ufffd\""},                        // truncated sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(JsonWriter, NestedObjectsListsAndCommas) {
  Writer w;
  std::vector<int64_t> empty;
  std::vector<double> nums{1, 0.5};
  // Every value after the first in an object or array gets a comma, whether it is a field, a key's
  // value or a nested container. A list from a null pointer writes null, and an empty vector
  // writes [].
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
  // A key whose value has the wrong type yields the fallback. parse gives a false result for
  // malformed input.
  EXPECT_EQ(getString(*j, "n", "fb"), "fb");
  EXPECT_FALSE(parse("{broken"));
}

}  // namespace
}  // namespace vesk::json

#include "base/format.h"
#include "base/round.h"
#include "base/strings.h"

namespace vesk::base {
namespace {

// Verbs are lenient about type, so %d with a string prints the string. A missing argument gives
// %!verb(MISSING) and a spare one gives %!(EXTRA value), in place of an exception.
TEST(Format, PrintfVerbsWithValueAndErrorForms) {
  EXPECT_EQ(sprintf("%v|%w|%d|%.1f|%s|%%|%5v", std::string("a"), std::string("e"), int64_t{-3},
                    2.25, true, 7),
            "a|e|-3|2.2|true|%|    7");
  EXPECT_EQ(sprintf("%d %s", std::string("x")), "x %!s(MISSING)");  // never throws
  EXPECT_EQ(sprintf("%q %-4s| %05.1f %x", std::string("a\"b"), std::string("ab"), 3.14159, 255),
            "\"a\\\"b\" ab  | 003.1 ff");
  EXPECT_EQ(sprintf("%v %v", 0.5, int64_t{3}, 9), "0.5 3%!(EXTRA 9)");
  EXPECT_EQ(sprintf("%u", uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(vlist(std::vector<int64_t>{12, 34}), "[12 34]");
  EXPECT_EQ(vlist(std::vector<int64_t>{}), "[]");
  EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Round, SymmetricAndNonNegativeForms) {
  // roundSym rounds halves away from zero, working on the stored binary value. roundNonNeg does
  // the same but gives 0 for negative input, as the -1.235 and -2.5 rows show.
  struct Case {
    double in;
    int k;
    double sym, nonneg;
  } cases[] = {
      {1.005, 2, 1.0, 1.0},  // 1.005 is 1.00499999... in binary
      {1.235, 2, 1.24, 1.24}, {-1.235, 2, -1.24, 0},        {2.5, 0, 3, 3},
      {-2.5, 0, -3, 0},       {0.12345, 4, 0.1235, 0.1235}, {12.34, 1, 12.3, 12.3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(roundSym(c.in, c.k), c.sym) << c.in;
    EXPECT_DOUBLE_EQ(roundNonNeg(c.in, c.k), c.nonneg) << c.in;
  }
}

// split keeps empty fields between and after separators, while splitFields drops every whitespace
// run. parseInt and parseDouble reject trailing text, and parseInt also rejects an empty string.
TEST(Strings, SplittingAndParsing) {
  EXPECT_EQ(splitFields("  a \t b\n c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a::b:", ":"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  int64_t i = 0;
  EXPECT_TRUE(parseInt("-42", i));
  EXPECT_EQ(i, -42);
  EXPECT_FALSE(parseInt("42x", i));
  EXPECT_FALSE(parseInt("", i));
  double d = 0;
  EXPECT_TRUE(parseDouble("1.5", d));
  EXPECT_FALSE(parseDouble("1.5.", d));
}

}  // namespace
}  // namespace vesk::base
