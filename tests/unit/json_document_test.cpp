#include "common/types/json_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/platform/text.hpp"

namespace qel::json {
namespace {

// A document read and written again, or "<not JSON>" / "<not written>".
std::string rewritten(std::string_view text) {
  const auto value = parse(text);
  if (!value) return "<not JSON>";
  return dump_pretty(*value).value_or("<not written>");
}

// `levels` arrays and objects, one inside the next, each kind of nesting
// as its pattern says: 'o' an object (the next one as its member "a"), 'a'
// an array, the pattern repeated from the outside in.
std::string nested(std::size_t levels, std::string_view pattern) {
  std::string open;
  std::string close;
  for (std::size_t level = 0; level < levels; ++level) {
    const bool object = pattern[level % pattern.size()] == 'o';
    open += object ? "{" : "[";
    if (object && level + 1 < levels) open += R"("a":)";
    close.insert(close.begin(), object ? '}' : ']');
  }
  return open + close;
}

// The reader takes kMaxDepth levels of either kind, innermost included, and
// refuses one more, as nested_too_deep tells beforehand.
TEST(JsonDocument, NestingIsReadUpToTheDepthLimitAndRefusedPastIt) {
  struct Case {
    std::string_view name;
    std::string_view pattern;
    std::size_t levels;
    bool read;
  };
  constexpr Case kCases[] = {
      {"objects at the limit", "o", kMaxDepth, true},
      {"objects past the limit", "o", kMaxDepth + 1, false},
      {"arrays at the limit", "a", kMaxDepth, true},
      {"arrays past the limit", "a", kMaxDepth + 1, false},
      // kMaxDepth is even: the innermost level is an array, then an object.
      {"objects and arrays at the limit", "oa", kMaxDepth, true},
      {"arrays and objects at the limit", "ao", kMaxDepth, true},
      {"objects and arrays past the limit", "oa", kMaxDepth + 1, false},
      {"arrays and objects past the limit", "ao", kMaxDepth + 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = nested(c.levels, c.pattern);
    EXPECT_EQ(parse(text).has_value(), c.read);
    EXPECT_EQ(nested_too_deep(text), !c.read);
  }
}

// Escapes of half a surrogate pair are JSON grammar: Python writes them for
// names it could not decode.  They are read and written back as escapes;
// whole pairs become the character they make.
TEST(JsonDocument, LoneSurrogateEscapesAreReadAndWrittenBack) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  constexpr Case cases[] = {
      {R"(["caf\udce9.txt"])", "[\n  \"caf\\udce9.txt\"\n]"},
      {R"(["\uDCE9"])", "[\n  \"\\udce9\"\n]"},
      {R"(["end\ud800"])", "[\n  \"end\\ud800\"\n]"},
      {R"(["\ud800A\ud800"])", "[\n  \"\\ud800A\\ud800\"\n]"},
      {R"(["\ud800\u0041"])", "[\n  \"\\ud800A\"\n]"},
      {R"(["\ud800\ud800"])", "[\n  \"\\ud800\\ud800\"\n]"},
      {R"(["\udc00\ud800"])", "[\n  \"\\udc00\\ud800\"\n]"},
      {R"(["\ud800\n"])", "[\n  \"\\ud800\\n\"\n]"},
      {R"({"caf\udce9": 1})", "{\n  \"caf\\udce9\": 1\n}"},
      // A whole pair, even after a lone half, is one character.
      {R"(["\ud83d\ude00"])", "[\n  \"\xF0\x9F\x98\x80\"\n]"},
      {R"(["\udc00\ud83d\ude00"])", "[\n  \"\\udc00\xF0\x9F\x98\x80\"\n]"},
      {R"(["\ud83d\ud83d\ude00"])", "[\n  \"\\ud83d\xF0\x9F\x98\x80\"\n]"},
      // Still not JSON.
      {R"(["\ud800\u00"])", "<not JSON>"},
      {R"(["\ud800\x"])", "<not JSON>"},
      {"[\"raw \xED\xB3\xA9 bytes\"]", "<not JSON>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.text));
    EXPECT_EQ(rewritten(c.text), c.written);
  }
}

// The halves of one pair held apart in a string would be read back as the
// character they make, so the writer refuses them; so it does bytes that are
// no UTF-8 at all.
TEST(JsonDocument, WriterRefusesWhatWouldNotReadBackTheSame) {
  constexpr std::string_view refused[] = {"\xED\xA0\xBD\xED\xB8\x80", "\xff", "a\xED\xA0"};
  for (const auto bytes : refused) {
    SCOPED_TRACE(text::debug_quote(bytes));
    EXPECT_EQ(dump_pretty(Value::string(std::string(bytes))), std::nullopt);
  }
  EXPECT_EQ(dump_pretty(Value::string("\xED\xB8\x80\xED\xA0\xBD")), R"("\ude00\ud83d")");
}

TEST(JsonDocument, LargeObjectsKeepOrderAndFindEveryMember) {
  Value object = Value::object();
  constexpr int kMembers = 40;
  for (int i = 0; i < kMembers; ++i) object.set(fmt::format("k{}", i), Value::number(std::to_string(i)));
  object.set("k3", Value::string("three"));
  object.set("k30", Value::string("thirty"));
  const Value copy = object;
  object.set("k31", Value::string("changed after the copy"));
  ASSERT_EQ(copy.members().size(), static_cast<std::size_t>(kMembers));
  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE(i);
    const std::string key = fmt::format("k{}", i);
    EXPECT_EQ(copy.members()[static_cast<std::size_t>(i)].first, key);
    const Value* found = copy.find(key);
    ASSERT_NE(found, nullptr);
    const std::string_view expected = i == 3 ? "three" : i == 30 ? "thirty" : std::string_view();
    EXPECT_EQ(found->text, expected.empty() ? std::to_string(i) : std::string(expected));
  }
  EXPECT_EQ(copy.find("k40"), nullptr);
  EXPECT_EQ(object.find("k31")->text, "changed after the copy");
  // A key given twice keeps its first place and its last value.
  const auto read = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(read);
  EXPECT_EQ(dump_pretty(*read), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

// Reading an object costs about what reading an array of as many values
// does; a member look-up that searched every member before it made an object
// of 50 000 members a hundred times slower.  Both are timed in turns, the
// fastest of three each, so that a busy machine weighs on both alike.
TEST(JsonDocument, ObjectsReadInTimeLinearInTheirMembers) {
  constexpr int kMembers = 50'000;
  std::string object = "{";
  std::string array = "[";
  for (int i = 0; i < kMembers; ++i) {
    const char* comma = i == 0 ? "" : ",";
    object += fmt::format("{}\"recent-file-{}\":\"/p/{}\"", comma, i, i);
    array += fmt::format("{}\"recent-file-{}\",\"/p/{}\"", comma, i, i);
  }
  object += "}";
  array += "]";
  const auto seconds = [](std::string_view text) {
    const auto start = std::chrono::steady_clock::now();
    const auto value = parse(text);
    EXPECT_TRUE(value);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double object_best = 1e9;
  double array_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    object_best = std::min(object_best, seconds(object));
    array_best = std::min(array_best, seconds(array));
  }
  EXPECT_LT(object_best, 8 * array_best) << "object " << object_best << " s, array " << array_best << " s";
}

}  // namespace
}  // namespace qel::json
