/*
 * Checks that a request body is a migration bundle and writes it to a chosen path. The check
 * streams the JSON through a SAX handler instead of building a document, so nesting is limited and
 * values are not kept. A bundle is a JSON object whose top-level "format" equals the expected text
 * and whose "version" is the integer 1. The bytes are then handed on unchanged, and the write
 * replaces the target atomically.
 */
#include "workspace/migration_files.h"

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"

namespace workspace::migration_files {

namespace {

constexpr const char* kInvalid = "IMPORT_MIGRATION_INVALID";
constexpr const char* kTooLarge = "IMPORT_MIGRATION_TOO_LARGE";

// Looks only at the top level: which key's value comes next, and what "format" and "version"
// hold; everything deeper is counted, not kept.
class BundleCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BundleCheck(std::string_view format) : format_(format) {}

  bool null() override { return value(Kind::Other); }
  bool boolean(bool) override { return value(Kind::Other); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  // Non-negative integers arrive here, so only a plain 1 counts as the version; 1.0 arrives as a
  // float and "1" as a string, and both are refused.
  bool number_unsigned(number_unsigned_t n) override {
    return value(n == 1 ? Kind::One : Kind::Other);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& s) override {
    // Depth 1 is directly inside the outermost object, so a "format" nested deeper has no effect.
    if (depth_ == 1 && key_ == Key::Format) format_ok_ = s == format_;
    return value(Kind::Other);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // Deeper keys leave key_ alone; it still names the top-level field being read.
    if (depth_ != 1) return true;
    key_ = k == "format" ? Key::Format : k == "version" ? Key::Version : Key::Other;
    // A repeated field is refused, as a record reader would.
    if (key_ == Key::Format && std::exchange(seen_format_, true)) return false;
    if (key_ == Key::Version && std::exchange(seen_version_, true)) return false;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool accepted() const { return top_is_object_ && format_ok_ && version_ok_; }

 private:
  enum class Kind { One, Other };
  enum class Key { None, Format, Version, Other };

  bool value(Kind kind) {
    if (depth_ == 0) return true;  // a scalar document: not an object
    // A container is judged as it opens: for "version": [1] the array counts as Other, and the 1
    // inside is at depth 2 and ignored.
    if (depth_ == 1 && key_ == Key::Version) version_ok_ = kind == Kind::One;
    if (depth_ == 1 && key_ == Key::Format && kind == Kind::One) format_ok_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0)
      top_is_object_ = object;
    else
      value(Kind::Other);
    if (depth_ == 1 && key_ == Key::Format) format_ok_ = false;
    // Returning false stops the parser, so a document nested deeper than kMaxDepth is refused at
    // that point.
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Borrowed, not copied: the caller's text must outlive the check.
  std::string_view format_;
  std::size_t depth_ = 0;
  Key key_ = Key::None;
  bool top_is_object_ = false, format_ok_ = false, version_ok_ = false;
  bool seen_format_ = false, seen_version_ = false;
};

}  // namespace

bool is_migration_bundle(std::string_view text, std::string_view format) {
  // nlohmann's lexer skips a byte-order mark; only JSON white space may surround the document,
  // as the strict reader holds too.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  BundleCheck check(format);
  // Strict mode refuses trailing text after the document.
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &check,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true);
  // Both are needed: an array or a bare number parses well but is not a bundle.
  return parsed && check.accepted();
}

// Moves the body out only on success; after an error the caller's vector is unchanged.
util::Result<std::vector<std::uint8_t>> migration_bytes(std::vector<std::uint8_t>* raw_body,
                                                        std::string_view format) {
  if (!raw_body) return util::fail(kInvalid);
  // The size is tested before parsing, so the parser never sees more than kMaxBundle bytes. An
  // empty body gets this code too, a missing one kInvalid.
  if (raw_body->empty() || raw_body->size() > kMaxBundle) return util::fail(kTooLarge);
  const std::string_view text(reinterpret_cast<const char*>(raw_body->data()), raw_body->size());
  if (!is_migration_bundle(text, format)) return util::fail(kInvalid);
  return std::move(*raw_body);
}

util::Result<void> write_migration(const std::string& path, std::string_view bytes) {
  const auto slash = path.rfind('/');
  // The path needs a slash and a name after it: "b" and "/a/b/" are both refused.
  if (slash == std::string::npos || slash + 1 == path.size())
    return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
  util::AtomicWriteOptions options;
  options.mode = 0666;
  // With a umask of 022 the file ends up as 0644.
  options.apply_umask = true;
  options.temp_prefix = ".tmp";
  options.random_chars = 6;
  if (!util::atomic_write_steps(path, bytes, options))
    return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
  return {};
}

}  // namespace workspace::migration_files
