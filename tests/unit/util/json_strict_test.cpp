/*
 * Pins down the strict JSON layer: the parser, the texts that describe a found value, the field
 * reader and the table-driven decoding and writing of records. Text is parsed into a document,
 * which is then read field by field or decoded into a struct through a table of RecordField rows.
 * Expected errors are compared as whole strings, so wording, line and column are part of the
 * contract. Record tables accept an object or an array, and the Listing table at the end also
 * writes both forms, which are read back to compare.
 */
#include "util/json_strict.h"
#include "util/error.h"

#include <gtest/gtest.h>

namespace {
using util::Json;

// Flattens results of different value types into text so that they fit one table. A success
// becomes "<no error>", which matches none of the expected messages and so shows up as a failure.
template <class T>
std::string err(const std::expected<T, std::string>& result) {
  return result ? std::string("<no error>") : result.error();
}

TEST(ParseStrict, AcceptsStandardJson) {
  // Key `a` recurs in the third row, but each time in another object, so it is no duplicate. The
  // escaped surrogate pair must join into one four-byte UTF-8 character. The last two rows are the
  // largest unsigned and smallest signed 64-bit integers; the latter is spelled as a subtraction
  // because its magnitude does not fit a signed literal.
  const struct {
    const char* text;
    Json value;
  } cases[] = {
      {"{}", Json::object()},
      {" \t\r\n[1, 2.5, \"x\", true, null] \n", Json::array({1, 2.5, "x", true, nullptr})},
      {"{\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]}",
       Json::parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})")},
      {"\"\\u00e9\\ud83d\\ude00\"", Json("\xc3\xa9\xf0\x9f\x98\x80")},
      {"18446744073709551615", Json(std::uint64_t{18446744073709551615u})},
      {"-9223372036854775808", Json(std::int64_t{-9223372036854775807 - 1})},
  };
  for (const auto& c : cases) {
    auto parsed = util::parse_strict(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseStrict, NumbersThatAreNoIntegers) {
  // The first two lie one step outside the 64-bit integer ranges and become floating point instead
  // of wrapping or failing. An integer could not keep the sign of -0, and a fraction or exponent
  // makes a float even when the value is whole.
  for (const char* text : {"18446744073709551616", "-9223372036854775809", "-0", "1.0", "1e2"}) {
    auto parsed = util::parse_strict(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed->is_number_float()) << text;
  }
  EXPECT_EQ(util::describe_type(*util::parse_strict("-0")), "floating point `-0.0`");
  EXPECT_TRUE(util::parse_strict("0")->is_number_unsigned());
}

TEST(ParseStrict, ErrorsNameTheProblemAndPosition) {
  // Lines and columns count from 1, and a column of 0 means that nothing has been read on that
  // line yet, as after "{\n". At the end of input the position is that of the last character. A
  // duplicate key is reported at its closing quote: in {"a":1,"a":2} the second key spans columns
  // 8 to 10, hence column 10. A number out of range is reported at its last digit, so [1e400]
  // gives column 6.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"{}\n", ""},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{} \"long\"", "trailing characters at line 1 column 4"},
      {"[1,\n  \"a\" \"b\"]", "expected `,` or `]` at line 2 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 false}", "expected `,` or `}` at line 1 column 8"},
      {"[\"x\\\"\" 12.5e3]", "expected `,` or `]` at line 1 column 8"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\"x\":[{\"k\":1,\n\"k\":2}]}", "duplicate field `k` at line 2 column 3"},
  };
  for (const auto& c : cases) {
    auto parsed = util::parse_strict(c.text);
    // An empty expected error marks a text that must parse, such as the object followed only by a
    // newline.
    if (*c.error == 0) {
      EXPECT_TRUE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(ParseStrict, DepthIsBounded) {
  // 128 nested lists are the deepest accepted; with 129 the error points at column 129, the very
  // bracket that goes too deep.
  std::string ok(128, '['), deep(129, '[');
  ok += std::string(128, ']');
  deep += std::string(129, ']');
  EXPECT_TRUE(util::parse_strict(ok).has_value());
  auto parsed = util::parse_strict(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "recursion limit exceeded at line 1 column 129");
}

TEST(ParseStrict, OrderedKeepsKeyOrderAndRefusesDuplicates) {
  auto parsed = util::parse_strict_ordered("{\"b\":1,\"a\":{\"z\":1,\"y\":2}}");
  ASSERT_TRUE(parsed.has_value());
  // Output must equal the input text: `b` stays before `a` and `z` before `y`, where sorting would
  // swap both pairs.
  EXPECT_EQ(parsed->dump(), "{\"b\":1,\"a\":{\"z\":1,\"y\":2}}");
  auto dup = util::parse_strict_ordered("{\"a\":{\"z\":1,\"z\":1}}");
  ASSERT_FALSE(dup.has_value());
  // Duplicates are caught in nested objects too; column 15 is the closing quote of the second `z`.
  EXPECT_EQ(dup.error(), "duplicate field `z` at line 1 column 15");
}

TEST(DescribeType, ValueFoundTexts) {
  // Whole floats keep their ".0" so that a message can tell 1.0 from the integer 1, and 2 to the
  // power of 64 is written out in full digits without an exponent. Strings are shown escaped,
  // which keeps a newline in a value from breaking the message. Maps and lists are named only by
  // kind.
  const std::pair<Json, const char*> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {-1, "integer `-1`"},
      {std::uint64_t{18446744073709551615u}, "integer `18446744073709551615`"},
      {1.5, "floating point `1.5`"},
      {1.0, "floating point `1.0`"},
      {18446744073709551616.0, "floating point `18446744073709551616.0`"},
      {"yes", "string \"yes\""},
      {"a\"b\\\n", "string \"a\\\"b\\\\\\n\""},
      {Json::object(), "map"},
      {Json::array(), "sequence"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(util::describe_type(value), text);
}

TEST(ObjectReader, FieldErrors) {
  const Json doc = Json::parse(R"({
    "s": "text", "b": true, "n": null, "i": 256, "neg": -1, "f": 1.0, "str1": "1",
    "big": 18446744073709551615, "o": {}, "a": []
  })");
  const util::ObjectReader r(doc);
  EXPECT_EQ(r.string("s").value(), "text");
  EXPECT_EQ(r.boolean("b").value(), true);
  EXPECT_EQ(r.integer("i", 0, 65535).value(), 256);
  EXPECT_EQ(r.unsigned_integer("big", UINT64_MAX).value(), UINT64_MAX);
  // The optional readers treat an explicit null and an absent key alike, as none; has() is what
  // tells the two apart, being true for the null.
  EXPECT_EQ(r.optional_string("n").value(), std::nullopt);
  EXPECT_EQ(r.optional_string("absent").value(), std::nullopt);
  EXPECT_EQ(r.optional_boolean("n").value(), std::nullopt);
  EXPECT_EQ(r.optional_integer("n", 0, 10).value(), std::nullopt);
  EXPECT_EQ(r.optional_integer("neg", -1, 10).value(), -1);
  EXPECT_TRUE(r.has("n"));
  EXPECT_FALSE(r.has("absent"));
  // Comparing addresses shows that the reader returns pointers into the document and not copies,
  // so the document must outlive them.
  EXPECT_EQ(r.object("o").value(), &doc["o"]);
  EXPECT_EQ(r.array("a").value(), &doc["a"]);

  // A value of the wrong kind is an "invalid type"; an integer outside the bounds is an "invalid
  // value". The bounds choose the name in the text: 0 to 255 reads u8 and the INT32 limits read
  // i32, whereas 1 to 100 matches no integer type and is spelled out. A float is refused even when
  // whole, as 1.0 is, and numbers in strings are not converted. For a required field, null is a
  // wrong type and only an absent key is "missing".
  const struct {
    std::string got;
    const char* error;
  } errors[] = {
      {err(r.string("absent")), "missing field `absent`"},
      {err(r.string("n")), "invalid type: null, expected a string"},
      {err(r.string("i")), "invalid type: integer `256`, expected a string"},
      {err(r.optional_string("b")), "invalid type: boolean `true`, expected a string"},
      {err(r.boolean("s")), "invalid type: string \"text\", expected a boolean"},
      {err(r.optional_boolean("i")), "invalid type: integer `256`, expected a boolean"},
      {err(r.integer("i", 0, 255)), "invalid value: integer `256`, expected u8"},
      {err(r.integer("neg", 0, 65535)), "invalid value: integer `-1`, expected u16"},
      {err(r.integer("f", 0, 255)), "invalid type: floating point `1.0`, expected u8"},
      {err(r.integer("str1", INT32_MIN, INT32_MAX)), "invalid type: string \"1\", expected i32"},
      {err(r.integer("big", INT64_MIN, INT64_MAX)),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {err(r.integer("i", 1, 100)),
       "invalid value: integer `256`, expected an integer from 1 to 100"},
      {err(r.optional_integer("s", 0, 4294967295)), "invalid type: string \"text\", expected u32"},
      {err(r.unsigned_integer("neg", UINT64_MAX)), "invalid value: integer `-1`, expected u64"},
      {err(r.unsigned_integer("f", UINT64_MAX)),
       "invalid type: floating point `1.0`, expected u64"},
      {err(r.unsigned_integer("n", UINT64_MAX)), "invalid type: null, expected u64"},
      {err(r.unsigned_integer("i", 255)), "invalid value: integer `256`, expected u8"},
      {err(r.object("a")), "invalid type: sequence, expected a map"},
      {err(r.object("a", "struct Manifest")), "invalid type: sequence, expected struct Manifest"},
      {err(r.array("o")), "invalid type: map, expected a sequence"},
      {err(r.array("absent")), "missing field `absent`"},
  };
  for (const auto& e : errors) EXPECT_EQ(e.got, e.error);
}

TEST(ObjectReader, NonObjectsAndUnknownFields) {
  const Json array = Json::array({1});
  const util::ObjectReader not_object(array, "struct Record");
  // A reader may be built on a value that is no object. Looking up a field then reports it as
  // missing, so callers that want the real cause must ask require_object first.
  EXPECT_FALSE(not_object.is_object());
  EXPECT_EQ(not_object.require_object().error(), "invalid type: sequence, expected struct Record");
  EXPECT_EQ(not_object.string("a").error(), "missing field `a`");
  EXPECT_EQ(util::ObjectReader(Json("x")).require_object().error(),
            "invalid type: string \"x\", expected a map");

  const Json doc = Json::parse(R"({"a":1,"b":2,"zz":3})");
  const util::ObjectReader r(doc);
  EXPECT_TRUE(r.require_object().has_value());
  // The argument lists the known names; the result is a key outside that list, or none when all
  // keys are known.
  EXPECT_EQ(r.unknown_field({"a", "b", "zz"}), std::nullopt);
  EXPECT_EQ(r.unknown_field({"a", "zz"}), "b");
}

TEST(IntegerValue, StandaloneValues) {
  EXPECT_EQ(util::integer_value(Json(-5), -10, 10).value(), -5);
  EXPECT_EQ(util::unsigned_value(Json(65535), 65535).value(), 65535u);
  // The upper bound is inclusive: 65535 passed just above, and 65536 is the first value refused.
  EXPECT_EQ(util::unsigned_value(Json(65536), 65535).error(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(util::integer_value(Json("5"), 0, 255).error(),
            "invalid type: string \"5\", expected u8");
}
namespace located {
struct Pair {
  std::string a;
  std::uint64_t b = 0;
  std::optional<std::string> c;
};
// The row order is also the order of places in the array form. Each reader stores into the struct,
// and TRY hands a failure straight back to the decoder. The row for `c` may be left out of both
// forms, so ["x",2] decodes with `c` empty, while `b` is capped at 255.
const util::RecordField<Pair> kPairFields[] = {
    {"a",
     [](Pair& p, const util::OrderedJson& v, const util::DecodeContext& c) -> util::Result<void> {
       p.a = TRY(util::read_string(v, c));
       return {};
     }},
    {"b",
     [](Pair& p, const util::OrderedJson& v, const util::DecodeContext& c) -> util::Result<void> {
       p.b = TRY(util::read_unsigned(v, 255, c));
       return {};
     }},
    {"c",
     [](Pair& p, const util::OrderedJson& v, const util::DecodeContext& c) -> util::Result<void> {
       p.c = TRY(util::read_optional_string(v, c));
       return {};
     },
     false, true},
};

// The root pointer and the context both refer to the local document, which has to stay alive until
// decoding ends. The context is what lets errors carry a line and column; the returned Pair owns
// its strings.
util::Result<Pair> from_text(std::string_view text) {
  auto doc = TRY(util::parse_strict_located(text));
  return util::decode_record<Pair>(*doc.root, "Pair", kPairFields, util::DecodeContext{&doc});
}
}  // namespace located

TEST(RecordDecoding, TextFormsEndWithTheReadersPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // With positions available, fields are checked in the order of the text: in {"b":300,"a":5} the
  // fault in `b` is reported although the row for `a` comes first, at column 8 where 300 ends. A
  // missing field or a short array is reported at the closing bracket, but a surplus element where
  // it starts, so the `true` of the eighth row gives column 13.
  const Case cases[] = {
      {R"({"a":"x","b":2})", ""},
      {R"(["x",2])", ""},
      {"  [\"x\", 2, null]\n", ""},
      {R"({"b":300,"a":5})", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {"{\n  \"b\": 1,\n  \"a\": 7\n}",
       "invalid type: integer `7`, expected a string at line 3 column 8"},
      {"{\"a\":\"x\"\n}", "missing field `b` at line 2 column 1"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
      {R"(["x",1,"c", true])", "trailing characters at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"({"a":"x","b":1} [])", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    // Adds the input text to the message of any check that fails in this round.
    SCOPED_TRACE(c.text);
    auto r = located::from_text(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A parsed value carries no positions and names a long array by its length.
  const util::OrderedJson parsed = util::Json::array({"x", 1, "c", true});
  EXPECT_EQ(util::decode_record<located::Pair>(parsed, "Pair", located::kPairFields, {}).error(),
            "invalid length 4, expected fewer elements in array");
}
}  // namespace

namespace {
struct NamedPort {
  std::string name;
  std::optional<std::uint16_t> port;
};

// One table reads both forms; errors name the field or the record.
TEST(RecordTable, ObjectAndArrayFormsFromOneTable) {
  // The member pointer tells each helper where to store its value, so these rows need no
  // hand-written readers.
  const util::RecordField<NamedPort> fields[] = {
      util::text_field<&NamedPort::name>("name"),
      util::optional_unsigned_field<&NamedPort::port>("port")};
  // Keys may come in any order, and the unknown key `x` is passed over without an error.
  auto from_object = util::read_record<NamedPort>(
      Json::parse(R"({"port": 80, "name": "a", "x": 1})"), "NamedPort", fields);
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->name, "a");
  EXPECT_EQ(from_object->port, 80);
  auto from_array =
      util::read_record<NamedPort>(Json::parse(R"(["b", null])"), "NamedPort", fields);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->name, "b");
  // In the array form a null holds the place of the optional port and leaves it empty.
  EXPECT_FALSE(from_array->port);

  // Unlike the positioned case, a bad value is reported with its field name in front. The u16
  // limit makes 70000 an invalid value. An array must have exactly 2 elements here, so even an
  // optional port needs its null and ["a"] is refused.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"port": 1})", "missing field `name`"},
      {R"({"name": "a", "port": 70000})",
       "field `port`: invalid value: integer `70000`, expected u16"},
      {R"(["a"])", "invalid length 1, expected struct NamedPort with 2 elements"},
      {R"(["a", 1, 2])", "invalid length 3, expected struct NamedPort with 2 elements"},
      {R"({"port": "x"})", "missing field `name`"},  // rows in declared order
      {R"({"port": "x", "name": "a"})", "field `port`: invalid type: string \"x\", expected u16"},
      {R"("a")", "invalid type: string \"a\", expected struct NamedPort"},
  };
  for (const auto& [text, error] : refused)
    EXPECT_EQ(util::read_record<NamedPort>(Json::parse(text), "NamedPort", fields).error(), error)
        << text;
}
}  // namespace

namespace {
struct Listing {
  std::string name;
  std::optional<std::string> note;
  std::string state = "new";
  std::vector<std::string> tags;
};

// One table drives both directions. The helper rows bring their own writers, as the output checked
// below shows; the hand-written `tags` row supplies its writer as the last entry. `note`, `state`
// and `tags` may be absent when reading.
const util::RecordField<Listing> kListingFields[] = {
    util::text_field<&Listing::name>("name"),
    util::optional_text_field<&Listing::note>("note", true),
    util::defaulted_text_field<&Listing::state>("state", true),
    {"tags",
     [](Listing& l, const util::OrderedJson& v, const util::DecodeContext&) -> util::Result<void> {
       // A value that is no list is refused with this row's own text before the conversion to
       // strings is tried.
       if (!v.is_array()) return util::fail("tags must be a list");
       l.tags = v.get<std::vector<std::string>>();
       return {};
     },
     false, true, [](const Listing& l) { return util::OrderedJson(l.tags); }},
};

// The empty context means that there is no source text to point into, as is right for values that
// were built in memory.
util::Result<Listing> read_listing(const util::OrderedJson& value) {
  return util::decode_record<Listing>(value, "Listing", kListingFields, {});
}

// The table that reads a record writes it: keys in row order, a none and an empty list left out
// of the object form, every row in its place in the array form; both read back the same.
TEST(RecordTable, WritesBothFormsInRowOrder) {
  // `bare` leaves the optional parts empty, and `full` fills every field with something other than
  // its default, so a field lost on the way back would differ.
  const Listing bare{"a", std::nullopt, "new", {}};
  const Listing full{"b", "why", "done", {"x", "y"}};
  // The state is written although "new" equals the default; only the empty note and the empty list
  // drop out.
  EXPECT_EQ(util::write_record<Listing>(bare, kListingFields).dump(),
            R"({"name":"a","state":"new"})");
  EXPECT_EQ(util::write_record<Listing>(full, kListingFields).dump(),
            R"({"name":"b","note":"why","state":"done","tags":["x","y"]})");
  // Places carry the meaning in this form, so null and [] must stand in for the empty fields;
  // dropping the note would move "new" into its place.
  EXPECT_EQ(util::write_record_array<Listing>(bare, kListingFields).dump(),
            R"(["a",null,"new",[]])");
  // Four round trips, two records in two forms each. For `bare` in object form this also shows
  // that the absent keys come back as none and as an empty list.
  for (const Listing& l : {bare, full}) {
    for (const auto& form : {util::write_record<Listing>(l, kListingFields),
                             util::write_record_array<Listing>(l, kListingFields)}) {
      SCOPED_TRACE(form.dump());
      auto back = read_listing(form);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->name, l.name);
      EXPECT_EQ(back->note, l.note);
      EXPECT_EQ(back->state, l.state);
      EXPECT_EQ(back->tags, l.tags);
    }
  }
  // A table with a row that only reads cannot write: a fault of the table, not of the record.
  const util::RecordField<Listing> read_only[] = {
      {"name", kListingFields[0].read},
  };
  // The row copies just the name and the read function, so it has nothing to write with. The fault
  // surfaces as an exception and not as a returned failure.
  EXPECT_THROW(util::write_record<Listing>(bare, read_only), std::logic_error);
}
}  // namespace
