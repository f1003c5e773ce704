/*
 * Pins down the strict JSON reader, the writer and the helpers that work on parsed values, by
 * exact output and error text. Most tests hand text to parse_json_strict with an explicit
 * DuplicateKeys choice, then look at the value or at the error's message, line and column. Under
 * DuplicateKeys::keep a repeated key survives parsing, and read_record refuses it only if it is on
 * the caller's key list.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::core {
namespace {

using namespace std::string_literals;

TEST(JsonStrict, ReadsValuesAndKeepsKeyOrder) {
  const std::string text =
      R"({"z":1,"a":[true,null,-1.5,-7,18446744073709551615,"\u00e9\ud83d\ude00"],"m":{}})";
  const auto value = parse_json_strict(text, DuplicateKeys::refuse);
  ASSERT_TRUE(value.has_value()) << to_string(value.error());
  EXPECT_EQ(value->begin().key(), "z");
  EXPECT_EQ((*value)["a"][4].get<std::uint64_t>(), 18446744073709551615ULL);
  // The surrogate pair d83d, de00 joins into one code point, U+1F600, which takes four bytes in
  // UTF-8.
  EXPECT_EQ((*value)["a"][5].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(write_json(*value),
            "{\"z\":1,\"a\":[true,null,-1.5,-7,18446744073709551615,\"\xC3\xA9\xF0\x9F\x98\x80\"],"
            "\"m\":{}}");
}

TEST(JsonStrict, SameKeyInSeparateObjectsIsFine) {
  // Three objects hold an "a" here, one of them nested inside another's "a", so the keys seen so
  // far must be tracked per object.
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":{"a":2}}])", DuplicateKeys::refuse).has_value());
}

TEST(JsonStrict, RefusesDuplicateKeysAnywhere) {
  struct Case {
    std::string text;
    std::string key;
    std::size_t line;
    std::size_t column;
  };
  // Many keys take the hashed path; the duplicate must still be found.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k3\":0}";

  const Case cases[] = {
      {R"({"a":1,"a":2})", "a", 1, 10},
      {R"({"x":[{"k":1},{"k":2,"k":3}]})", "k", 1, 24},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "a", 3, 5},
      {R"({"\u0061":1,"a":2})", "a", 1, 15},
      {wide, "k3", 1, wide.size() - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_json_strict(c.text, DuplicateKeys::refuse);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "duplicate field `" + c.key + "`");
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
  }
}

TEST(JsonStrict, KeptDuplicatesStayInOrderForTheReaderToJudge) {
  const auto kept = parse_json_strict(R"({"a":1,"x":{"b":0,"b":1},"a":2})", DuplicateKeys::keep);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(write_json(*kept), R"({"a":1,"x":{"b":0,"b":1},"a":2})");
  EXPECT_EQ((*kept)["a"], 1);  // the first one is found

  // Everything else stays refused.
  EXPECT_FALSE(parse_json_strict(R"({"a":1} x)", DuplicateKeys::keep).has_value());
}

// A reader says what a repeated key does: with a refusing default, a reader of an outside record
// written without a second thought would refuse a repeat inside a member it ignores.
template <class Text>
constexpr bool reads_without_a_duplicate_policy = requires(Text text) {
  // Text is a template parameter, so a call that does not compile makes this false instead of
  // breaking the build.
  parse_json_strict(text);
};
static_assert(!reads_without_a_duplicate_policy<std::string_view>);

TEST(JsonRecord, OneKeyListFindsTheMembersAndRefusesOnlyItsOwnRepeats) {
  // Result slot i belongs to keys[i], so "x" comes first although the text has "a" first.
  constexpr RecordKeys<3> keys = {"x", "a", "gone"};
  const auto kept =
      parse_json_strict(R"({"a":1,"x":{"b":0,"b":1},"y":2,"y":3})", DuplicateKeys::keep);
  ASSERT_TRUE(kept.has_value());
  const auto members = read_record(*kept, keys);
  ASSERT_TRUE(members.has_value()) << members.error();  // "b" and "y" are not listed
  // Equal addresses show that the slots point into the parsed value, which must therefore outlive
  // them.
  EXPECT_EQ((*members)[0], &(*kept)["x"]);
  EXPECT_EQ(*(*members)[1], 1);
  EXPECT_EQ((*members)[2], nullptr);

  const auto twice = parse_json_strict(R"({"a":1,"x":0,"a":2})", DuplicateKeys::keep);
  EXPECT_EQ(read_record(*twice, keys).error(), "duplicate field `a`");
  EXPECT_EQ(read_record(Json::array({1}), keys).error(), "invalid type: sequence, expected a map");

  // The array form holds every member in the list's order.
  const Json three = Json::array({1, 2, 3});
  const auto by_position = read_record_or_array(three, keys);
  ASSERT_TRUE(by_position.has_value());
  EXPECT_EQ(*(*by_position)[2], 3);
  EXPECT_FALSE(read_record_or_array(Json::array({1, 2}), keys).has_value());
  // An array form that may end early leaves the members after it absent.
  const Json two = Json::array({1, 2});
  const auto [x, a, gone] = leading_members<3>(two);
  EXPECT_EQ(x, &two[0]);
  EXPECT_EQ(a, &two[1]);
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(read_record_or_array(*kept, keys).has_value());
}

TEST(JsonEvents, TheEventReaderKeepsTheTextRulesOfTheStrictReader) {
  // Each value handler returns true to let the reader go on. Only scalars are counted: in
  // [1,{"a":null}] those are 1 and null, while the key and the containers add nothing.
  struct Counter : nlohmann::json_sax<Json> {
    int values = 0;
    bool null() override { return ++values, true; }
    bool boolean(bool) override { return ++values, true; }
    bool number_integer(number_integer_t) override { return ++values, true; }
    bool number_unsigned(number_unsigned_t) override { return ++values, true; }
    bool number_float(number_float_t, const string_t&) override { return ++values, true; }
    bool string(string_t&) override { return ++values, true; }
    bool binary(binary_t&) override { return ++values, true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  };
  Counter good;
  EXPECT_TRUE(read_json_events(" [1,{\"a\":null}]\n", good));
  EXPECT_EQ(good.values, 2);
  // The length 5 keeps the NUL and the space after it in the text; without it the string would end
  // at [1], which is valid JSON.
  for (const std::string& text : {std::string("[1] x"), std::string("[1]\0 x", 5),
                                  std::string("\xEF\xBB\xBF[1]"), std::string("")}) {
    Counter counter;
    EXPECT_FALSE(read_json_events(text, counter)) << text;
  }
}

TEST(JsonStrict, ReportsWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The s suffix keeps NUL bytes in the text. 01 is a complete 0 with a stray 1 at column 2, and
  // 1e400 is past the largest double, about 1.8e308. In the ED A0 80 text, ED at column 9 can
  // start a character but A0 may not follow it, so column 10 is reported.
  const Case cases[] = {
      // Something after the value.
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"12 34", "trailing characters at line 1 column 4"},
      {"01", "trailing characters at line 1 column 2"},
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"{}\0x"s, "trailing characters at line 1 column 3"},
      {"{\"a\":1}  \n  x", "trailing characters at line 2 column 3"},
      // The text ends early.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\xC3", "EOF while parsing a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      // Structure.
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,\0]"s, "expected value at line 1 column 4"},
      {"/* no comments */ 1", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      // Tokens.
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Bytes that are not UTF-8, and a byte order mark.
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"[\"ok\", \"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 10"},
      {"\xFF", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // Some texts hold NUL or bytes that are not UTF-8, which PrintToString escapes for the failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto result = parse_json_strict(c.text, DuplicateKeys::refuse);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), c.error);
  }
}

TEST(JsonStrict, LimitsNesting) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json_strict(nested(JSON_MAX_DEPTH), DuplicateKeys::refuse).has_value());
  // The depth comes from JSON_MAX_DEPTH but the expected column is written out, so a change to the
  // constant calls for a look at this text too.
  const auto too_deep = parse_json_strict(nested(JSON_MAX_DEPTH + 1), DuplicateKeys::refuse);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(to_string(too_deep.error()), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWrite, CompactKeepsUtf8AndReplacesInvalidBytes) {
  Json value = Json::object();
  value["b"] = "caf\xC3\xA9 \"q\"\n";
  value["a"] = Json::array({1, 2.5, nullptr});
  // The byte FF never occurs in UTF-8; the writer puts U+FFFD (EF BF BD) in its place and keeps
  // the x and y around it.
  value["bad"] = "x\xFFy";
  EXPECT_EQ(write_json(value),
            "{\"b\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"a\":[1,2.5,null],\"bad\":\"x\xEF\xBF\xBDy\"}");
}

TEST(JsonDescribe, NamesTheFoundValue) {
  struct Case {
    Json value;
    std::string text;
  };
  // -1 is stored as signed and 5U as unsigned, yet both are described as an integer.
  const Case cases[] = {
      {"abc", "string \"abc\""},     {"a\"b", "string \"a\\\"b\""},
      {-1, "integer `-1`"},          {5U, "integer `5`"},
      {1.5, "floating point `1.5`"}, {true, "boolean `true`"},
      {false, "boolean `false`"},    {nullptr, "null"},
      {Json::object(), "map"},       {Json::array(), "sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_json_type(c.value), c.text);
  }
  // A parsed non-negative number is unsigned.
  EXPECT_EQ(describe_json_type(*parse_json_strict("5", DuplicateKeys::refuse)), "integer `5`");
}

}  // namespace
}  // namespace velmo::core
