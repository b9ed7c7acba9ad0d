// The contacts UI log: structured, free-text-free usage records of the contacts screens, written
// as JSON lines by one writer thread ("contacts-ui-log") into the data home's "avatar" folder.
// The command only checks a report and offers it to a bounded queue of 256 without waiting; the
// writer starts a new owner-only file per UTC day and at 5 MiB, and prunes files older than
// seven days and beyond the ten newest. Nothing of this reaches the interface: every failure
// drops the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/data_home.h"
#include "util/error.h"
#include "util/fd.h"

namespace diagnostics::contacts_log {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

enum class Event {
  RequestFinished,
  RefreshClicked,
  RefreshAccepted,
  RefreshStatusChanged,
  RefreshCheckFailed,
  RefreshCheckRecovered,
  RefreshRestored,
  RefreshRejected,
  NoticeShown,
  NoticeAcknowledged,
  NoticeFailed,
};
enum class Operation {
  List,
  Detail,
  Update,
  BlacklistAdd,
  TagsList,
  TagsCreate,
  TagsUpdate,
  TagsDelete,
  TagAssign,
  TagRemove,
  BlacklistList,
  BlacklistRemove,
  ClassificationRead,
  ClassificationUpdate,
  RuleRead,
  RuleUpdate,
  SyncStatus,
  Refresh,
  RefreshStatus,
  Preview,
};
enum class ResultState { Succeeded, Failed, Cancelled, Pending, Running, NoEvidence, Obsolete };
enum class Reason {
  HttpError,
  RequestFailed,
  Cancelled,
  InvalidResponse,
  Unavailable,
  DisplayFailed
};

std::string_view name_of(Event value);
std::string_view name_of(Operation value);
std::string_view name_of(ResultState value);
std::string_view name_of(Reason value);

struct ContactsLogPayload {
  Event event = Event::RequestFinished;
  std::optional<Operation> operation;
  std::optional<ResultState> result;
  std::optional<Reason> reason;
  std::optional<std::string> account_id;  // never written; only its accountRef
  std::optional<std::string> request_id;
  std::optional<std::string> contact_id;
  std::optional<std::string> job_id;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint16_t> status_code;
};

// The record reader of the command layer: the object form (unknown keys refused) or the array
// of the ten values in declaration order. Answers the object form with plain enumeration strings.
util::Result<Json> read_contacts_log_payload(const Json& value);
util::Result<ContactsLogPayload> payload_from_json(const Json& value);

// UUID form: 36 characters, "-" at 9, 14, 19 and 24, ASCII hex digits elsewhere.
bool is_uuid_form(std::string_view text);
bool validate_contacts_log_payload(const ContactsLogPayload& payload);
// event, operation, result, reason, requestId, contactId, jobId, durationMs, statusCode; absent
// ones null.
Json contacts_log_payload_to_map(const ContactsLogPayload& payload);
// The record's line (without the line feed), or nothing for a payload failing the checks or a
// line over 2048 bytes.
std::optional<std::string> build_contacts_log_record(const ContactsLogPayload& payload,
                                                     TimePoint now);

// ---- files -----------------------------------------------------------------------------------

inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kMaxRecordBytes = 2048;
inline constexpr std::uint64_t kMaxFileBytes = 5242880;
inline constexpr std::int64_t kMaxAgeSeconds = 604799;  // older than this is too old
inline constexpr std::size_t kKeepFiles = 10;
inline constexpr unsigned kMaxFileNumber = 9999;
inline constexpr std::chrono::seconds kPruneInterval{21600};
inline constexpr std::string_view kInvalidDirectory = "invalid log directory";

// "contacts-ui-2026-03-15-01-41-07.log", or with "-<n>" before ".log" for n > 0.
std::string contacts_log_file_name(TimePoint stamp, unsigned n);
// The stamp (UTC seconds since the epoch) of a contacts log file name.
std::optional<std::int64_t> parse_contacts_log_name(std::string_view name);

struct CollectedLog {
  std::string path;
  std::int64_t stamp;
};
// (stamp, N): N is the seventh name part as a u32, else 0.
std::pair<std::int64_t, std::uint32_t> contacts_log_file_key(const CollectedLog& log);
void sort_logs_oldest_first(std::vector<CollectedLog>& logs);

struct CurrentFile {
  std::string path;
  util::Fd fd;
  std::chrono::year_month_day date;  // UTC date of the record that opened it
  std::uint64_t bytes = 0;
};

struct ContactsLogWriter {
  std::string dir;
  std::optional<CurrentFile> current;
};

// The data home (the folder's parent) and then the folder: created when missing, refused unless
// a real directory ("invalid log directory"), restricted to 0700.
util::Result<void> ensure_contacts_log_dir(const std::string& dir);
util::Result<void> write_contacts_log_record(ContactsLogWriter& writer,
                                             const ContactsLogPayload& payload, TimePoint now);
util::Result<void> prune_contacts_logs(ContactsLogWriter& writer, TimePoint now);

// ---- the queue and the writer thread ---------------------------------------------------------

// Bounded multi-producer, single-consumer queue. The lock is held only to move one payload in or
// out, never across file work, so an offer never waits on the disk.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity = kQueueCapacity) : capacity_(capacity) {}
  // False when full or closed: the payload is dropped.
  bool try_offer(ContactsLogPayload payload);
  enum class Wait { Payload, Timeout, Closed };
  // The next payload, waiting until `deadline`; after close, what is left and then Closed.
  Wait wait_pop(std::chrono::steady_clock::time_point deadline, ContactsLogPayload& out);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ContactsLogPayload> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct WriterClock {
  std::function<TimePoint()> utc = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::steady_clock::duration prune_interval = kPruneInterval;
};

// The thread's body: prunes, then writes each payload until the queue is closed and drained.
void run_contacts_log_writer(std::string dir, LogQueue& queue, const WriterClock& clock = {});

// The process's writer: started by the first report that passes the checks (never retried after
// a failed start), stopped and joined by `stop`, which the exit hook calls.
class ContactsLogService {
 public:
  explicit ContactsLogService(WriterClock clock = {}) : clock_(std::move(clock)) {}
  ~ContactsLogService() { stop(); }
  ContactsLogService(const ContactsLogService&) = delete;
  ContactsLogService& operator=(const ContactsLogService&) = delete;

  // Checks the payload, starts the writer on first use, offers without waiting. True when queued.
  bool enqueue(ContactsLogPayload payload, const util::Result<std::string>& data_home);
  bool started() const;
  // Closes the queue; the writer drains it and ends; joined here.
  void stop();
  LogQueue& queue() { return queue_; }

 private:
  enum class State { Unset, Running, Unavailable };
  mutable std::mutex mutex_;
  State state_ = State::Unset;
  std::thread thread_;
  LogQueue queue_;
  WriterClock clock_;
};

// The process-wide service (never destroyed, so no thread outlives its queue at exit).
ContactsLogService& process_service();
// The command body: always answers null.
void enqueue_contacts_log(const Json& payload, const DataHome& data_home);
// The exit hook: stops and joins the process's writer when it runs.
void stop_contacts_log_writer();

}  // namespace diagnostics::contacts_log
