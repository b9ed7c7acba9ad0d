// The web interface's error log: one JSON line per report, appended to "<yyyymmdd>-error.log" in
// the data home (the local calendar day of the record). Texts are cut at 16000 characters and
// values under credential-like keys become "<redacted>". Files are created owner-only and never
// rotated here; the feedback bundle reads them back by name and by `timestamp`.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brand/build_variant.h"
#include "diagnostics/data_home.h"
#include "util/error.h"

namespace diagnostics::error_log {

// Records are sorted maps: nlohmann::json keeps objects as std::map, so a record and every
// object inside its values come out in byte order of their keys. Answers use the ordered type.
using Json = nlohmann::json;

inline constexpr std::size_t kMaxChars = 16000;
inline constexpr std::string_view kRedacted = "<redacted>";

struct ErrorLogPayload {
  std::string source;
  std::optional<std::string> component;
  std::optional<std::string> level;
  std::string message;
  std::optional<Json> error;
  std::optional<Json> request;
  std::optional<Json> response;
  std::optional<Json> details;
};

// The record reader of the command layer: the object form, or the array of the eight values in
// declaration order. Answers the object form (the body reads it with `payload_from_object`).
util::Result<Json> read_error_log_payload(const Json& value);
// The payload of an object that `read_error_log_payload` accepted.
util::Result<ErrorLogPayload> payload_from_object(const Json& object);

// Unchanged up to 16000 Unicode scalar values, else the first 16000 and "...<truncated N chars>".
std::string truncate_error_log_value(std::string text);
// Strings truncated, objects' entries redacted, recursively.
Json sanitize_error_log_value(Json value);
// The entry's value is "<redacted>" when the key, lower-cased with "-" as "_", names a credential.
std::pair<std::string, Json> redact_error_log_entry(std::string key, Json value);

// What a record depends on besides the payload.
struct Clock {
  std::chrono::system_clock::time_point now;
  std::optional<long> utc_offset;  // seconds; nothing: the system could not tell
};
Clock local_clock_now();

// "20260315-error.log" for the local day of `clock`.
std::string error_log_file_name(const Clock& clock);
// The record's line, without the line feed.
std::string record_line(const ErrorLogPayload& payload, const Clock& clock, pid_t pid);

// Creates the data home when missing and appends one record; the file's path or the system's
// description of the failure.
util::Result<std::string> append_error_log_to_home(const std::string& data_home,
                                                   ErrorLogPayload payload, const Clock& clock);
util::Result<std::string> append_error_log_to_home(const std::string& data_home,
                                                   ErrorLogPayload payload);

// The command: {ok: true, path} or "failed to append <display name> error log: <error>";
// the data home's own error passes unchanged.
util::Result<nlohmann::ordered_json> append_error_log(const DataHome& data_home,
                                                      const brand::build_variant::Brand& brand,
                                                      const Json& payload);

}  // namespace diagnostics::error_log
