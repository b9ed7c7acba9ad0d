/*
 * Turns a web interface report into one sanitised JSON line and appends it to the day's log file.
 * Data passes through two stages: the reader normalises either accepted form into an object, and
 * the command body parses that object again, builds the line and writes it. Sanitising and
 * redaction call each other, so nested objects are covered at whatever depth they sit. A single
 * clock value supplies both the file name and the timestamp, which keeps a record in the file of
 * its own day. No state is kept between calls; the file is opened and closed for each record.
 */
#include "diagnostics/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "diagnostics/log_file.h"
#include "util/fd.h"
#include "util/json_strict.h"
#include "util/time.h"

namespace diagnostics::error_log {
namespace {

namespace fs = std::filesystem;

// The order is part of the input format: element i of the array form gets name i, so value[2]
// becomes "level". It must match the declaration order of ErrorLogPayload.
constexpr std::array<std::string_view, 8> kFields = {"source", "component", "level",    "message",
                                                     "error",  "request",   "response", "details"};
// Matched against a normalised key, so entries must be lower case with underscores. Normalising
// does not remove separators, which is why "api_key" and "apikey" are both listed.
constexpr std::array<std::string_view, 8> kSensitive = {
    "api_key", "apikey", "authorization", "cookie", "password", "secret", "token", "credential"};
// Offsets beyond this are not offsets any system reports; UTC stands in.
constexpr long kMaxOffset = 25 * 3600 + 59 * 60 + 59;

// True for bytes of the form 10xxxxxx. "é" is C3 A9: C3 starts a character and A9 continues it, so
// the pair counts once.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Treats an explicit null like a missing key, so the record omits that field instead of writing
// null.
std::optional<Json> optional_value(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Both the file name and the timestamp go through this, so an unknown or out-of-range offset moves
// both to UTC together.
long effective_offset(const Clock& clock) {
  if (!clock.utc_offset || *clock.utc_offset > kMaxOffset || *clock.utc_offset < -kMaxOffset)
    return 0;
  return *clock.utc_offset;
}

// The path as display text: invalid UTF-8 replaced.
std::string display_text(const std::string& path) {
  // A plain dump throws on invalid UTF-8; dumping with replacement and parsing back yields a
  // string the answer can be serialised with.
  return Json::parse(Json(path).dump(-1, ' ', false, Json::error_handler_t::replace))
      .get<std::string>();
}

}  // namespace

util::Result<Json> read_error_log_payload(const Json& value) {
  Json object;
  if (value.is_object()) {
    object = value;
  } else if (value.is_array()) {
    if (value.size() != kFields.size())
      return util::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct ErrorLogPayload with 8 elements");
    object = Json::object();
    for (std::size_t i = 0; i < kFields.size(); ++i) object[std::string(kFields[i])] = value[i];
  } else {
    return util::fail("invalid type: " + util::describe_type(value) +
                      ", expected struct ErrorLogPayload");
  }
  // Run only for its checks: the parsed payload is discarded and a failure returns here.
  TRY(payload_from_object(object));
  // Keys outside the record are ignored, so they do not travel further.
  Json known = Json::object();
  for (std::string_view key : kFields)
    if (auto it = object.find(std::string(key)); it != object.end()) known[std::string(key)] = *it;
  return known;
}

util::Result<ErrorLogPayload> payload_from_object(const Json& object) {
  util::ObjectReader reader(object, "struct ErrorLogPayload");
  TRY(reader.require_object());
  ErrorLogPayload payload;
  payload.source = TRY(reader.string("source"));
  payload.component = TRY(reader.optional_string("component"));
  payload.level = TRY(reader.optional_string("level"));
  payload.message = TRY(reader.string("message"));
  payload.error = optional_value(object, "error");
  payload.request = optional_value(object, "request");
  payload.response = optional_value(object, "response");
  payload.details = optional_value(object, "details");
  return payload;
}

// Counts characters by their first bytes and remembers where character 16001 starts, so the cut
// never splits a well-formed sequence. A text of 16005 characters keeps 16000 and ends in
// "...<truncated 5 chars>"; the suffix comes on top of the limit.
std::string truncate_error_log_value(std::string text) {
  std::size_t chars = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation_byte(text[i])) continue;
    if (chars == kMaxChars) cut = i;
    ++chars;
  }
  if (chars <= kMaxChars) return text;
  text.resize(cut);
  text += "...<truncated " + std::to_string(chars - kMaxChars) + " chars>";
  return text;
}

// Numbers, booleans and null pass unchanged. Array elements have no key of their own, so redaction
// applies only to entries of objects inside them.
Json sanitize_error_log_value(Json value) {
  if (value.is_string()) return truncate_error_log_value(value.get<std::string>());
  if (value.is_array()) {
    for (auto& element : value) element = sanitize_error_log_value(std::move(element));
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto& [key, item] : value.items()) {
      auto entry = redact_error_log_entry(key, std::move(item));
      out[std::move(entry.first)] = std::move(entry.second);
    }
    return out;
  }
  return value;
}

// Only the copy is normalised; the entry keeps its original key. "X-Api-Key" becomes "x_api_key",
// which contains "api_key". Matching is by substring, so "max_tokens" is redacted too. A match
// replaces the whole value, even an object or array, without descending into it.
std::pair<std::string, Json> redact_error_log_entry(std::string key, Json value) {
  std::string normalised = key;
  for (char& c : normalised) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (std::string_view fragment : kSensitive)
    if (normalised.find(fragment) != std::string::npos) return {std::move(key), Json(kRedacted)};
  return {std::move(key), sanitize_error_log_value(std::move(value))};
}

// The offset is looked up for the same instant that is stored, so the pair stays consistent across
// a daylight saving change.
Clock local_clock_now() {
  const auto now = std::chrono::system_clock::now();
  return Clock{now, util::local_utc_offset(now)};
}

// The offset is applied before the date is taken: 23:30 UTC on 14 March 2026 at +3600 seconds
// gives "20260315-error.log".
std::string error_log_file_name(const Clock& clock) {
  const util::CivilTime c = util::civil_at_offset(clock.now, effective_offset(clock));
  char name[48];
  std::snprintf(name, sizeof name, "%04lld%02u%02u-error.log", c.year, c.month, c.day);
  return name;
}

std::string record_line(const ErrorLogPayload& payload, const Clock& clock, pid_t pid) {
  const long offset = effective_offset(clock);
  Json record = Json::object();
  auto stamp = util::rfc3339_offset_nanos(clock.now, offset);
  record["timestamp"] = stamp ? *stamp : util::plain_offset_text(clock.now, offset);
  record["level"] = payload.level.value_or("error");
  record["source"] = truncate_error_log_value(payload.source);
  record["pid"] = static_cast<std::uint64_t>(pid);
  if (payload.component) record["component"] = truncate_error_log_value(*payload.component);
  record["message"] = truncate_error_log_value(payload.message);
  if (payload.error) record["error"] = sanitize_error_log_value(*payload.error);
  if (payload.request) record["request"] = sanitize_error_log_value(*payload.request);
  if (payload.response) record["response"] = sanitize_error_log_value(*payload.response);
  if (payload.details) record["details"] = sanitize_error_log_value(*payload.details);
  // Without indentation the dump stays on one line, and line feeds inside strings are escaped, so
  // one record is one line. Replacement keeps invalid UTF-8 from throwing.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

util::Result<std::string> append_error_log_to_home(const std::string& data_home,
                                                   ErrorLogPayload payload, const Clock& clock) {
  std::error_code ec;
  // An existing directory is not an error here.
  fs::create_directories(data_home, ec);
  if (ec) return util::fail(ec.message());
  const std::string path = (fs::path(data_home) / error_log_file_name(clock)).string();
  std::string line = record_line(payload, clock, ::getpid());
  line.push_back('\n');
  // Owner-only: the records carry request and response bodies of a signed-in user. The body
  // runs on the main thread: a FIFO at the day's name is refused, never waited on.
  auto fd = TRY(log_file::open_append(path, 0600));
  // O_APPEND with one write of the whole line keeps records whole against other writers.
  auto written = util::write_all(fd.get(), line);
  if (!written) return util::fail(std::strerror(written.error()));
  // Closed explicitly because a file system may report a failed write only at close; success is
  // answered only after that.
  if (int err = fd.close(); err != 0) return util::fail(std::strerror(err));
  return path;
}

util::Result<std::string> append_error_log_to_home(const std::string& data_home,
                                                   ErrorLogPayload payload) {
  return append_error_log_to_home(data_home, std::move(payload), local_clock_now());
}

// Errors of the data home and of the payload pass through as they are; only a failed append gets
// the prefix with the display name.
util::Result<nlohmann::ordered_json> append_error_log(const DataHome& home,
                                                      const brand::build_variant::Brand& brand,
                                                      const Json& payload) {
  const auto& data_home = home.path;
  if (!data_home) return util::fail(data_home.error());
  auto record = payload_from_object(payload);
  if (!record) return util::fail(record.error());
  auto path = append_error_log_to_home(*data_home, std::move(*record));
  if (!path)
    return util::fail("failed to append " + brand.display_name + " error log: " + path.error());
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["ok"] = true;
  result["path"] = display_text(*path);
  return result;
}

}  // namespace diagnostics::error_log
