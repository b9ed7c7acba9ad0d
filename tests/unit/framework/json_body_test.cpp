#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "framework/json_body.h"
#include "framework/json_text.h"

namespace fw = framework;
using Json = nlohmann::ordered_json;

namespace {

std::string nlohmann_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What today's reader of a call body made of the text: its tree, or nothing.
std::optional<Json> nlohmann_parse(std::string_view text) {
  Json tree = Json::parse(text.begin(), text.end(), nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  return tree;
}

}  // namespace

// The writer's text is nlohmann's, byte for byte: escapes, numbers, invalid UTF-8 replaced, and
// strings whose escapes fall anywhere in an eight-byte run.
TEST(JsonText, WritesWhatNlohmannDumpWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  std::vector<Json> values = {
      Json(nullptr), Json(true), Json(false), Json(0), Json(-1),
      Json(std::numeric_limits<std::int64_t>::min()), Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.0), Json(-0.0), Json(1.0), Json(1.5), Json(-1.5e-7), Json(1e100), Json(123456789.125),
      Json(std::nan("")), Json(std::numeric_limits<double>::infinity()),
      Json(""), Json(controls), Json("quote \" backslash \\ slash / del \x7f"),
      Json("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"),
      Json("bad \xff byte"), Json("cut \xe2\x82"), Json("\xc0\xaf overlong"), Json("\xed\xa0\x80 surrogate"),
      Json::array(), Json::object(),
      Json{{"b", 1}, {"a", Json::array({1, "two", nullptr, Json::object()})}, {"k\"ey", {{"x", 2.5}}}},
  };
  for (std::size_t at = 0; at < 20; ++at) {
    for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
      std::string s(20, 'a');
      s[at] = special;
      values.emplace_back(s);
    }
  }
  for (const auto& value : values) EXPECT_EQ(fw::json_text(value), nlohmann_text(value)) << nlohmann_text(value);
}

// A body is taken exactly when nlohmann takes it, and what is read from it (tree, text, kinds)
// is what nlohmann's tree of the same text gives. simdjson declines some texts nlohmann takes:
// those come back as nlohmann's tree.
TEST(JsonBody, ReadsWhatNlohmannsParseReads) {
  // Deeper than simdjson's limit of 1024.
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  // Forty keys, the last a repeat of the fourth, inside an array after an object without one.
  std::string wide = "{";
  for (int k = 0; k < 40; ++k) wide += "\"k" + std::to_string(k == 39 ? 3 : k) + "\":" + std::to_string(k) + ",";
  wide.back() = '}';
  wide = "[{\"a\":{\"b\":1}}," + wide + ",[" + wide + "]]";
  std::string unique = "{";
  for (int k = 0; k < 20; ++k) unique += "\"u" + std::to_string(k) + "\":{\"k\":" + std::to_string(k) + "},";
  unique.back() = '}';
  const std::string texts[] = {
      "{}", " { } ", "[]", "null", "5", "-0", "-0.0", "\"s\"", "1e-400", "0.1e1", "1E2",
      "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
      R"({"a":1,"a":2,"b":3})",
      R"({"x":{"a":[1],"b":2,"a":{"c":3}},"y":[{"k":1,"k":null}]})",
      R"({"s":"\u0041\n\t\"\\\/\u00e9\ud83d\ude00\u0000"})",
      R"([1.5,-2,true,false,null,"",{},[[]]])",
      "\xEF\xBB\xBF{}", deep, wide, unique,
      // Not JSON: both refuse.
      "", " ", "{", "[1,2,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "tru", "1 2", "{} x",
      "\"\\ud800\"", "\"\\udc00\"", "\"\xff\"", "\"a\nb\"", "1e400", "{1:2}", std::string("[1]\0", 4), std::string("{\0}", 3),
      "\"\\x\"", "NaN", "'a'",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size() > 40 ? text.substr(0, 40) + "..." : text);
    auto want = nlohmann_parse(text);
    auto got = fw::parse_json_body(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    if (const Json* tree = std::get_if<Json>(&*got)) {
      EXPECT_EQ(nlohmann_text(*tree), nlohmann_text(*want));
      continue;
    }
    const fw::BodyValue root = std::get<fw::JsonBody>(*got).root();
    EXPECT_EQ(root.tree(), *want);
    EXPECT_EQ(nlohmann_text(root.tree()), nlohmann_text(*want)) << "keys in nlohmann's order";
    EXPECT_EQ(root.sorted_tree(), nlohmann::json(*want));
    std::string written;
    root.write(written);
    EXPECT_EQ(written, nlohmann_text(*want));
    EXPECT_EQ(root.is_number(), want->is_number());
    if (want->is_number_unsigned()) EXPECT_EQ(root.kind(), fw::BodyValue::Kind::Unsigned);
    if (want->is_number_float()) EXPECT_EQ(root.kind(), fw::BodyValue::Kind::Float);
  }
  // The fast path is the one taken for ordinary bodies.
  EXPECT_TRUE(fw::JsonBody::parse(R"({"a":[1,"x"]})"));
  EXPECT_FALSE(fw::JsonBody::parse("18446744073709551616"));
}

// Of a key sent twice the last value counts, as in nlohmann's tree.
TEST(JsonBody, FindsTheLastValueOfARepeatedKey) {
  auto body = fw::JsonBody::parse(R"({"k":1,"other":"x","k":"last"})");
  ASSERT_TRUE(body);
  auto k = body->root().find("k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->string(), "last");
  EXPECT_FALSE(body->root().find("missing"));
  EXPECT_FALSE(body->root().find("k")->find("k")) << "a string has no keys";
}

// A large body (its own parser) and small ones after it (the thread's reused parser) each keep
// their own document.
TEST(JsonBody, BodiesOutliveTheParserThatMadeThem) {
  const std::string big(200 * 1024, 'b');
  auto large = fw::JsonBody::parse("{\"v\":\"" + big + "\"}");
  auto small = fw::JsonBody::parse(R"({"v":"one"})");
  auto other = fw::JsonBody::parse(R"({"v":"two"})");
  ASSERT_TRUE(large && small && other);
  EXPECT_EQ(large->root().find("v")->string(), big);
  EXPECT_EQ(small->root().find("v")->string(), "one");
  EXPECT_EQ(other->root().find("v")->string(), "two");
}

// Large bodies reuse the buffers of the last one once it is gone, never while it is read: a
// live body keeps its values through later large parses, a failed one included, and a smaller
// text parsed into a larger kept document reads only what it holds.
TEST(JsonBody, LargeBodiesReuseBuffersOnlyOnceTheLastIsGone) {
  const auto text = [](char c, std::size_t n) {
    return "{\"v\":\"" + std::string(n, c) + "\",\"n\":[" + std::to_string(n) + "]}";
  };
  auto first = fw::JsonBody::parse(text('a', 300 * 1024));
  ASSERT_TRUE(first);
  auto second = fw::JsonBody::parse(text('b', 200 * 1024));
  EXPECT_FALSE(fw::JsonBody::parse(text('c', 250 * 1024).substr(1)));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->root().find("v")->string(), std::string(300 * 1024, 'a'));
  EXPECT_EQ(second->root().find("v")->string(), std::string(200 * 1024, 'b'));
  first.reset();
  second.reset();
  for (std::size_t n : {100u * 1024, 400u * 1024, 70u * 1024}) {
    auto again = fw::JsonBody::parse(text('d', n));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->root().find("v")->string(), std::string(n, 'd'));
    EXPECT_EQ(again->root().find("n")->elements().at(0).unsigned_integer(), n);
    EXPECT_EQ(again->text_size(), text('d', n).size());
    std::string written;
    again->root().write(written);
    EXPECT_EQ(written, text('d', n));
  }
}

// The read buffer of a large body is kept for the next one, once; a small body's own buffer is
// not, and a small body read into the kept one leaves it kept.
TEST(JsonBody, OnlyALargeBodysReadBufferIsKept) {
  while (fw::take_body_read_buffer().data) {
  }
  const auto buffer = [](std::size_t capacity) {
    return fw::BodyReadBuffer{std::malloc(capacity), capacity};
  };
  fw::keep_body_read_buffer(buffer(128 * 1024), 100 * 1024);
  EXPECT_FALSE(fw::take_body_read_buffer().data) << "a small buffer is not kept";
  fw::keep_body_read_buffer(buffer(4 * 1024 * 1024), 3 * 1024 * 1024);
  auto kept = fw::take_body_read_buffer();
  ASSERT_TRUE(kept.data);
  EXPECT_EQ(kept.capacity, 4u * 1024 * 1024);
  EXPECT_FALSE(fw::take_body_read_buffer().data) << "taken once";
  fw::keep_body_read_buffer(kept, 10);
  kept = fw::take_body_read_buffer();
  EXPECT_EQ(kept.capacity, 4u * 1024 * 1024) << "a small body in the kept buffer leaves it kept";
  fw::keep_body_read_buffer(kept, 10);
  fw::keep_body_read_buffer(buffer(2 * 1024 * 1024), 2 * 1024 * 1024);
  kept = fw::take_body_read_buffer();
  EXPECT_EQ(kept.capacity, 4u * 1024 * 1024) << "the larger of two is kept";
  std::free(kept.data);
}

// A text followed by padding is parsed where it lies; what the padding holds does not count.
TEST(JsonBody, PaddingAfterTheTextIsNotRead) {
  for (char fill : {'\0', '"', '}', '\\', ' '}) {
    std::string buffer = R"({"a":"x\"y","b":[1,2]})";
    const std::size_t size = buffer.size();
    buffer.append(fw::kJsonBodyPadding, fill);
    auto body = fw::JsonBody::parse(std::string_view(buffer.data(), size), true);
    ASSERT_TRUE(body);
    std::string written;
    body->root().write(written);
    EXPECT_EQ(written, buffer.substr(0, size));
    EXPECT_FALSE(fw::JsonBody::parse(std::string_view(buffer.data(), size - 1), true));
  }
}
