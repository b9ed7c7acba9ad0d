/*
 * Records contacts UI events as JSON lines in rotating files. A JSON payload is parsed and
 * validated on the caller's thread, then offered to a bounded queue; a single writer thread,
 * started by the first valid payload, takes it out, turns it into a line and appends it to the
 * current file. The queue and the service state are each guarded by their own mutex, while the
 * open file belongs to the writer thread alone. Logging is best effort: a payload that is
 * malformed, out of range or finds the queue full is dropped. Stopping closes the queue, lets the
 * writer drain it and joins the thread.
 */
#include "diagnostics/contacts_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "util/crypto.h"
#include "util/decimal.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/json_strict.h"
#include "util/time.h"

namespace diagnostics::contacts_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The position of a name is the value of its enumerator: `read_enum` casts the index to the
// enumeration and `name_of` casts back. The order here must therefore follow `Event`, and the
// three tables below must follow their enumerations in the same way.
constexpr std::array<std::string_view, 11> kEvents = {
    "request_finished",     "refresh_clicked",         "refresh_accepted", "refresh_status_changed",
    "refresh_check_failed", "refresh_check_recovered", "refresh_restored", "refresh_rejected",
    "notice_shown",         "notice_acknowledged",     "notice_failed"};
constexpr std::array<std::string_view, 20> kOperations = {"list",
                                                          "detail",
                                                          "update",
                                                          "blacklist_add",
                                                          "tags_list",
                                                          "tags_create",
                                                          "tags_update",
                                                          "tags_delete",
                                                          "tag_assign",
                                                          "tag_remove",
                                                          "blacklist_list",
                                                          "blacklist_remove",
                                                          "classification_read",
                                                          "classification_update",
                                                          "rule_read",
                                                          "rule_update",
                                                          "sync_status",
                                                          "refresh",
                                                          "refresh_status",
                                                          "preview"};
constexpr std::array<std::string_view, 7> kResults = {
    "succeeded", "failed", "cancelled", "pending", "running", "no_evidence", "obsolete"};
constexpr std::array<std::string_view, 6> kReasons = {"http_error",  "request_failed",
                                                      "cancelled",   "invalid_response",
                                                      "unavailable", "display_failed"};
// Serves twice: as the set of accepted keys for an object payload and as the meaning of each
// position for an array payload. Reordering it changes how arrays are read.
constexpr std::array<std::string_view, 10> kFields = {
    "event",     "operation", "result", "reason",     "accountId",
    "requestId", "contactId", "jobId",  "durationMs", "statusCode"};
// Used only to recognise names. `contacts_log_file_name` spells the same prefix and suffix in its
// format strings, so both places must change together or pruning no longer finds the files.
constexpr std::string_view kPrefix = "contacts-ui-";
constexpr std::string_view kSuffix = ".log";

// Lists the names for an error text, as in "one of `list`, `detail`".
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// A unit enumeration value: its string, or a one-key object whose value is null.
template <class E, std::size_t N>
util::Result<E> read_enum(const Json& value, const std::array<std::string_view, N>& names) {
  // Both "refresh" and {"refresh": null} name the same value. An empty object or one with two keys
  // is refused, as is a key whose value is not null.
  if (value.is_object()) {
    if (value.size() != 1) return util::fail("invalid value: map, expected map with a single key");
    if (!value.begin()->is_null())
      return util::fail("invalid type: " + util::describe_type(*value.begin()) + ", expected unit");
  } else if (!value.is_string()) {
    return util::fail("invalid type: " + util::describe_type(value) + ", expected string or map");
  }
  // A reference into `value` in both cases, to the key or to the string itself, so nothing is
  // copied.
  const std::string& text =
      value.is_object() ? value.begin().key() : value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return util::fail("unknown variant `" + text + "`, expected " + one_of(names));
}

// A missing key and an explicit null both mean "not given"; anything else must name a known value,
// or the whole payload fails.
template <class E, std::size_t N>
util::Result<std::optional<E>> read_optional_enum(const Json& object, std::string_view key,
                                                  const std::array<std::string_view, N>& names) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::nullopt;
  return TRY((read_enum<E>(*it, names)));
}

// Treats a missing key and null alike, as above. The upper bound comes from the caller and is that
// of the field's type, not the tighter range checked in `validate_contacts_log_payload`.
util::Result<std::optional<std::uint64_t>> read_optional_unsigned(const Json& object,
                                                                  std::string_view key,
                                                                  std::uint64_t max) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::nullopt;
  return TRY(util::unsigned_value(*it, max));
}

// True for an empty string as well, so callers that need at least one digit check the length
// themselves.
bool ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that does not parse counts as 0. Callers check for digits first, and a month or day of 0 is
// then refused by the date check.
unsigned number(std::string_view s) {
  return static_cast<unsigned>(util::decimal::parse(s, util::decimal::kDigits32).value_or(0));
}

// Keeps empty parts: "a--b" gives "a", "" and "b", and an empty string gives one empty part. The
// parts are views into `s`, whose characters must outlive them.
std::vector<std::string_view> split_dashes(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dash = s.find('-');
    parts.push_back(s.substr(0, dash));
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  return parts;
}

std::string errno_text(int err) { return std::strerror(err); }

// Rounds towards the past, also for times before 1970, where a plain cast would round towards
// zero.
std::int64_t unix_seconds(TimePoint t) { return floor<seconds>(t.time_since_epoch()).count(); }

year_month_day utc_date(TimePoint t) { return year_month_day{floor<days>(t)}; }

std::string name_of_path(const std::string& path) { return fs::path(path).filename().string(); }

// Makes sure `path` is a directory that only its owner can enter, creating it when absent.
util::Result<void> ensure_one_dir(const std::string& path) {
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link at this path is refused as not being a
  // directory, even when it points to one.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::fail(errno_text(errno));
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return util::fail(ec.message());
  } else if (!S_ISDIR(st.st_mode)) {
    return util::fail(std::string(kInvalidDirectory));
  }
  // Applied to new and existing directories alike: creation leaves the mode to the umask, and an
  // existing directory may have a wider one.
  if (::chmod(path.c_str(), 0700) != 0) return util::fail(errno_text(errno));
  return {};
}

// Opens the first free name for `now`'s second; no current file when all 10000 are taken.
util::Result<void> open_new_file(ContactsLogWriter& writer, TimePoint now) {
  // For one second the names are tried without a number first, then with "-1", "-2" and so on up
  // to `kMaxFileNumber`.
  for (unsigned n = 0; n <= kMaxFileNumber; ++n) {
    const std::string path = (fs::path(writer.dir) / contacts_log_file_name(now, n)).string();
    // O_EXCL makes the call fail when the name exists, so an earlier file is never appended to and
    // the byte count of 0 below is right.
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      writer.current = CurrentFile{path, std::move(fd), utc_date(now), 0};
      return {};
    }
    // Only a taken name leads to the next number; other errors, such as a full disk, would recur
    // for each name and end the search.
    if (errno != EEXIST) return util::fail(errno_text(errno));
  }
  // Success without a current file. `write_contacts_log_record` checks for this and drops the
  // record.
  return {};
}

}  // namespace

std::string_view name_of(Event v) { return kEvents[static_cast<std::size_t>(v)]; }
std::string_view name_of(Operation v) { return kOperations[static_cast<std::size_t>(v)]; }
std::string_view name_of(ResultState v) { return kResults[static_cast<std::size_t>(v)]; }
std::string_view name_of(Reason v) { return kReasons[static_cast<std::size_t>(v)]; }

// Accepts an object with named fields or an array of exactly ten values. Only names and types are
// checked here; ranges and identifier forms are left to `validate_contacts_log_payload`.
util::Result<ContactsLogPayload> payload_from_json(const Json& value) {
  Json object;
  if (value.is_object()) {
    object = value;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (std::find(kFields.begin(), kFields.end(), it.key()) == kFields.end())
        return util::fail("unknown field `" + it.key() + "`, expected " + one_of(kFields));
  } else if (value.is_array()) {
    if (value.size() != kFields.size())
      return util::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct ContactsLogPayload with 10 elements");
    // Rewrites the array as an object so that both forms share the code below: element 0 becomes
    // "event", element 8 "durationMs". Fields without a value must be null in the array, since its
    // length is fixed.
    object = Json::object();
    for (std::size_t i = 0; i < kFields.size(); ++i) object[std::string(kFields[i])] = value[i];
  } else {
    return util::fail("invalid type: " + util::describe_type(value) +
                      ", expected struct ContactsLogPayload");
  }
  ContactsLogPayload p;
  auto event = object.find("event");
  // The one required field; the others may be missing or null.
  if (event == object.end()) return util::fail("missing field `event`");
  p.event = TRY(read_enum<Event>(*event, kEvents));
  p.operation = TRY(read_optional_enum<Operation>(object, "operation", kOperations));
  p.result = TRY(read_optional_enum<ResultState>(object, "result", kResults));
  p.reason = TRY(read_optional_enum<Reason>(object, "reason", kReasons));
  util::ObjectReader reader(object);
  p.account_id = TRY(reader.optional_string("accountId"));
  p.request_id = TRY(reader.optional_string("requestId"));
  p.contact_id = TRY(reader.optional_string("contactId"));
  p.job_id = TRY(reader.optional_string("jobId"));
  p.duration_ms = TRY(read_optional_unsigned(object, "durationMs", UINT64_MAX));
  // The bound of 65535 makes the narrowing cast below lossless. A code of 700 passes here and is
  // refused later by validation.
  if (auto code = TRY(read_optional_unsigned(object, "statusCode", UINT16_MAX)))
    p.status_code = static_cast<std::uint16_t>(*code);
  return p;
}

// Returns the payload in a uniform object form: the array form gets its names and null fields
// disappear. `accountId` is put back by hand because `contacts_log_payload_to_map` leaves it out.
util::Result<Json> read_contacts_log_payload(const Json& value) {
  const ContactsLogPayload p = TRY(payload_from_json(value));
  Json out = contacts_log_payload_to_map(p);
  for (auto it = out.begin(); it != out.end();) it = it->is_null() ? out.erase(it) : std::next(it);
  if (p.account_id) out["accountId"] = *p.account_id;
  return out;
}

// Checks the 8-4-4-4-12 layout with hex digits of either case. The version and variant digits are
// not examined.
bool is_uuid_form(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Absent fields pass. This runs in `enqueue`, before a payload can start the thread or take a
// queue slot, and again when the record is built.
bool validate_contacts_log_payload(const ContactsLogPayload& p) {
  for (const auto* id : {&p.request_id, &p.contact_id, &p.job_id})
    if (*id && !is_uuid_form(**id)) return false;
  // Counted in bytes, not characters, so non-ASCII text reaches the limit sooner.
  if (p.account_id && p.account_id->size() > 256) return false;
  // Seven days in milliseconds: 7 * 24 * 3600 * 1000 = 604800000, itself still accepted.
  if (p.duration_ms && *p.duration_ms > 604800000) return false;
  if (p.status_code && (*p.status_code < 100 || *p.status_code > 599)) return false;
  return true;
}

// Gives absent fields as null and leaves out the account identifier, so each caller has to decide
// how the account appears: in full in `read_contacts_log_payload`, as a digest in the record.
Json contacts_log_payload_to_map(const ContactsLogPayload& p) {
  auto text = [](const auto& v) { return v ? Json(std::string(name_of(*v))) : Json(nullptr); };
  auto plain = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json map = Json::object();
  map["event"] = std::string(name_of(p.event));
  map["operation"] = text(p.operation);
  map["result"] = text(p.result);
  map["reason"] = text(p.reason);
  map["requestId"] = plain(p.request_id);
  map["contactId"] = plain(p.contact_id);
  map["jobId"] = plain(p.job_id);
  map["durationMs"] = plain(p.duration_ms);
  map["statusCode"] = plain(p.status_code);
  return map;
}

std::optional<std::string> build_contacts_log_record(const ContactsLogPayload& p, TimePoint now) {
  if (!validate_contacts_log_payload(p)) return std::nullopt;
  Json map = contacts_log_payload_to_map(p);
  // `erase` returns the following iterator, so the loop advances by that or by `std::next`, never
  // by both.
  for (auto it = map.begin(); it != map.end();) it = it->is_null() ? map.erase(it) : std::next(it);
  map["time"] = util::rfc3339_utc_nanos(now).value_or("");
  // An absent result compares unequal to `Failed` and so gives "info"; so does "cancelled".
  map["level"] = p.result == ResultState::Failed ? "warn" : "info";
  if (p.account_id) {
    // The first 12 bytes of the SHA-256 digest, written as 24 hex digits. The same account gives
    // the same reference, so its records can be matched without the identifier being in the line.
    const auto digest = util::sha256(*p.account_id);
    map["accountRef"] = util::hex_encode_lower(std::span<const std::uint8_t>(digest.data(), 12));
  }
  // Compact output escapes line breaks inside strings, which keeps a record on one line. With
  // `replace`, invalid UTF-8 is substituted instead of making `dump` throw.
  std::string line = map.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (line.size() > kMaxRecordBytes) return std::nullopt;
  return line;
}

// ---- files -----------------------------------------------------------------------------------

std::string contacts_log_file_name(TimePoint stamp, unsigned n) {
  // Offset 0 means UTC, which is also how `parse_contacts_log_name` reads the fields back.
  const util::CivilTime c = util::civil_at_offset(stamp, 0);
  char name[96];
  if (n == 0)
    std::snprintf(name, sizeof name, "contacts-ui-%04lld-%02u-%02u-%02u-%02u-%02u.log", c.year,
                  c.month, c.day, c.hour, c.minute, c.second);
  else
    std::snprintf(name, sizeof name, "contacts-ui-%04lld-%02u-%02u-%02u-%02u-%02u-%u.log", c.year,
                  c.month, c.day, c.hour, c.minute, c.second, n);
  return name;
}

// Gives the time in the name as Unix seconds, or nothing for a name of another form.
// "contacts-ui-1970-11-12-10-10-10.log" gives 315 days * 86400 + 36610 = 27252610.
std::optional<std::int64_t> parse_contacts_log_name(std::string_view name) {
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  const auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto parts = split_dashes(middle);
  // Six parts are date and time; a seventh is the number that tells files of the same second
  // apart.
  if (parts.size() != 6 && parts.size() != 7) return std::nullopt;
  constexpr std::size_t kWidths[] = {4, 2, 2, 2, 2, 2};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The first six parts have fixed widths, while the seventh may have any length.
    if (i < 6 && parts[i].size() != kWidths[i]) return std::nullopt;
    if (!ascii_digits(parts[i])) return std::nullopt;
  }
  const year_month_day date{year{static_cast<int>(number(parts[0]))}, month{number(parts[1])},
                            day{number(parts[2])}};
  const unsigned h = number(parts[3]), mi = number(parts[4]), s = number(parts[5]);
  // `ok` refuses dates that do not exist, such as 30 February. A seconds value of 60 is refused
  // too.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return (sys_days{date} + hours{h} + minutes{mi} + seconds{s}).time_since_epoch().count();
}

// Sort key of time, then number. The number is compared as an integer, so "-10" comes after "-2",
// which a comparison of the names as text would reverse.
std::pair<std::int64_t, std::uint32_t> contacts_log_file_key(const CollectedLog& log) {
  const std::string name = name_of_path(log.path);
  std::uint32_t n = 0;
  std::string_view view = name;
  // 16 is the length of the prefix (12) plus the suffix (4) and must follow them if they change.
  if (view.size() >= 16 && view.starts_with(kPrefix) && view.ends_with(kSuffix)) {
    const auto parts =
        split_dashes(view.substr(kPrefix.size(), view.size() - kPrefix.size() - kSuffix.size()));
    // A missing, empty or unparsable seventh part leaves `n` at 0, which sorts before the numbered
    // files of that second.
    if (parts.size() >= 7 && !parts[6].empty() && ascii_digits(parts[6])) {
      if (auto v = util::decimal::parse(parts[6], util::decimal::kDigits32))
        n = static_cast<std::uint32_t>(*v);
    }
  }
  return {log.stamp, n};
}

// Files with equal keys keep the order in which they were collected.
void sort_logs_oldest_first(std::vector<CollectedLog>& logs) {
  std::stable_sort(logs.begin(), logs.end(), [](const CollectedLog& a, const CollectedLog& b) {
    return contacts_log_file_key(a) < contacts_log_file_key(b);
  });
}

// The parent goes first and gets mode 0700 as well. Missing directories further up are created on
// the way, but their mode is not set here.
util::Result<void> ensure_contacts_log_dir(const std::string& dir) {
  const fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) TRY(ensure_one_dir(parent.string()));
  return ensure_one_dir(dir);
}

util::Result<void> write_contacts_log_record(ContactsLogWriter& w,
                                             const ContactsLogPayload& payload, TimePoint now) {
  auto line = build_contacts_log_record(payload, now);
  // An invalid or oversized record counts as success: it is dropped and no file is opened for it.
  if (!line) return {};
  // A file takes records of one UTC day only, and the extra 1 is for the newline, so a file ends
  // at `kMaxFileBytes` at most.
  const bool fits = w.current && w.current->date == utc_date(now) &&
                    w.current->bytes + line->size() + 1 <= kMaxFileBytes;
  if (!fits) {
    // Given up before the steps that can fail, so after an error there is no current file and the
    // next record starts over with a new one.
    w.current.reset();
    TRY(ensure_contacts_log_dir(w.dir));
    TRY(open_new_file(w, now));
    // Done after opening, so that the new file already counts towards `kKeepFiles`.
    TRY(prune_contacts_logs(w, now));
    if (!w.current) return {};
  }
  line->push_back('\n');
  auto written = util::write_all(w.current->fd.get(), *line);
  if (!written) return util::fail(errno_text(written.error()));
  // `line` now includes its newline, which matches the extra byte counted in `fits`.
  w.current->bytes += line->size();
  return {};
}

util::Result<void> prune_contacts_logs(ContactsLogWriter& w, TimePoint now) {
  const std::int64_t now_s = unix_seconds(now);
  // An outdated current file is let go first, so that the scan below treats it like the others and
  // removes it.
  if (w.current) {
    auto stamp = parse_contacts_log_name(name_of_path(w.current->path));
    // Age is taken from the name, not from the file's timestamps. A file exactly `kMaxAgeSeconds`
    // old is kept.
    if (stamp && now_s - *stamp > kMaxAgeSeconds) w.current.reset();
  }
  struct stat st {};
  // Without a directory there is nothing to prune. The directory is not created here, so a run
  // that logs nothing leaves none behind.
  if (::stat(w.dir.c_str(), &st) != 0) return {};
  TRY(ensure_contacts_log_dir(w.dir));

  auto dir = util::DirStream::open(w.dir.c_str());
  if (!dir) return util::fail(errno_text(dir.error()));
  std::vector<CollectedLog> retained;
  while (const dirent* entry = dir->next()) {
    const std::string_view name = entry->d_name;
    auto stamp = parse_contacts_log_name(name);
    // Files with other names in the directory are neither counted nor deleted.
    if (!stamp) continue;
    const std::string path = (fs::path(w.dir) / name).string();
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return util::fail(errno_text(errno));
    // `lstat` reports a link itself, so links and directories with a matching name are left alone.
    if (!S_ISREG(own.st_mode)) continue;
    // The comparison as text works because both paths are built from `w.dir` and the file name in
    // the same way.
    if (w.current && w.current->path == path) {
      retained.push_back({path, *stamp});
    } else if (now_s - *stamp > kMaxAgeSeconds) {
      ::unlink(path.c_str());
    } else {
      retained.push_back({path, *stamp});
    }
  }
  // The loop below deletes from the front, so the oldest files must come first.
  sort_logs_oldest_first(retained);
  if (retained.size() > kKeepFiles) {
    const std::size_t excess = retained.size() - kKeepFiles;
    std::size_t deleted = 0;
    for (const auto& log : retained) {
      if (deleted == excess) break;
      // The current file is still being written and is passed over; a newer file goes in its place
      // if the count requires it.
      if (w.current && w.current->path == log.path) continue;
      // Only successful deletions count, so when one file cannot be removed the next oldest is
      // tried.
      if (::unlink(log.path.c_str()) == 0) ++deleted;
    }
  }
  return {};
}

// ---- the queue and the writer thread ---------------------------------------------------------

bool LogQueue::try_offer(ContactsLogPayload payload) {
  {
    std::lock_guard lock(mutex_);
    // Never waits for room: when the queue is full the new payload is refused and those already
    // queued stay.
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(payload));
  }
  // Notified after the lock is released, so the woken writer does not have to wait for it.
  ready_.notify_one();
  return true;
}

LogQueue::Wait LogQueue::wait_pop(steady_clock::time_point deadline, ContactsLogPayload& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
  // Looked at before `closed_`, so payloads queued before the close are still handed out; `Closed`
  // is returned only once the queue is empty.
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    return Wait::Payload;
  }
  return closed_ ? Wait::Closed : Wait::Timeout;
}

void LogQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes a waiting writer at once instead of leaving it until its deadline.
  ready_.notify_all();
}

void run_contacts_log_writer(std::string dir, LogQueue& queue, const WriterClock& clock) {
  // Starts without a file; the first record opens one. Errors from pruning and writing are ignored
  // throughout, and the loop goes on with the next payload.
  ContactsLogWriter writer{std::move(dir), std::nullopt};
  (void)prune_contacts_logs(writer, clock.utc());
  auto last_prune = clock.monotonic();
  while (true) {
    ContactsLogPayload payload;
    // File work happens here, outside the queue's lock.
    // The deadline is real time: the writer's clock only measures what has passed.
    const auto remaining = std::max(clock.prune_interval - (clock.monotonic() - last_prune),
                                    steady_clock::duration::zero());
    // With an interval of 60 minutes and 20 already passed, this waits at most 40. An overdue
    // prune gives a wait of zero, though a queued payload is still taken first.
    const auto wait = queue.wait_pop(steady_clock::now() + remaining, payload);
    if (wait == LogQueue::Wait::Closed) break;
    if (wait == LogQueue::Wait::Payload)
      (void)write_contacts_log_record(writer, payload, clock.utc());
    // Checked after payloads as well as timeouts, so a steady stream of records cannot put off
    // pruning.
    if (clock.monotonic() - last_prune >= clock.prune_interval) {
      (void)prune_contacts_logs(writer, clock.utc());
      last_prune = clock.monotonic();
    }
  }
  writer.current.reset();
}

bool ContactsLogService::enqueue(ContactsLogPayload payload,
                                 const util::Result<std::string>& data_home) {
  // Comes before the state is touched, so an invalid payload does not start the writer.
  if (!validate_contacts_log_payload(payload)) return false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Unset) {
      // Set before the attempt, so a missing data directory or a failed thread start leaves
      // logging off for good; later calls do not try again.
      state_ = State::Unavailable;
      if (data_home) {
        std::string dir = (fs::path(*data_home) / "avatar").string();
        try {
          thread_ = std::thread([this, dir = std::move(dir)]() mutable {
            run_contacts_log_writer(std::move(dir), queue_, clock_);
          });
          ::pthread_setname_np(thread_.native_handle(), "contacts-ui-log");
          state_ = State::Running;
        } catch (const std::system_error&) {
          // No thread: contacts UI logging stays off for this run.
        }
      }
    }
    if (state_ != State::Running) return false;
  }
  // Offered outside `mutex_`, since the queue has its own lock. After `stop` the queue is closed
  // and this gives false.
  return queue_.try_offer(std::move(payload));
}

// Tells whether the writer was ever started: `stop` does not reset `Running`, so this stays true
// afterwards.
bool ContactsLogService::started() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Running;
}

void ContactsLogService::stop() {
  // Must come before the join, because the writer's loop ends only when the queue is closed and
  // empty.
  queue_.close();
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Unset) state_ = State::Unavailable;  // no writer starts after the exit
    // Taken out under the lock but joined after it, so other callers are not held up while the
    // writer drains the queue. A second `stop` finds no thread to join.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

ContactsLogService& process_service() {
  // Never destroyed: a writer still running when the process ends has a live queue.
  static ContactsLogService* service = new ContactsLogService();
  return *service;
}

// A payload that does not parse is dropped without a report, and the result of `enqueue` is
// ignored, so callers cannot tell whether an event was logged.
void enqueue_contacts_log(const Json& payload, const DataHome& data_home) {
  auto record = payload_from_json(payload);
  if (!record) return;
  process_service().enqueue(std::move(*record), data_home.path);
}

void stop_contacts_log_writer() { process_service().stop(); }

}  // namespace diagnostics::contacts_log
