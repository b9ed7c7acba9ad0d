/*
 * Turns run records into JSON and back, checks them, and reads, writes and removes their files.
 * Reading goes from the state file through deserialize_json and the field table to
 * validate_run_record, so a caller of read_run_record gets a checked record, nothing, or an error.
 * The conditional removals read the file again through that same path and decide on what it holds
 * now. Writing does not validate; a bad record shows up at the next read.
 */
#include "workbench/run_record.h"

#include <array>
#include <system_error>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/ascii.h"
#include "workbench/checks.h"
#include "workbench/registry.h"

namespace workbench::run_record {
namespace fs = std::filesystem;
using util::DecodeContext;
using util::OrderedJson;
using util::RecordField;
using R = WorkbenchRunRecord;

namespace {
std::string shown(const fs::path& p) { return server::runtime_control_store::display_path(p); }

// decode and to_json share this table, so a field added here is both read and written; the array
// size must grow with it.
const std::array<RecordField<R>, 13> kFields = {
    util::text_field<&R::record_version>("recordVersion"),
    util::text_field<&R::workbench_id>("workbenchId"),
    util::text_field<&R::workbench_code>("workbenchCode"),
    util::text_field<&R::version>("version"),
    util::unsigned_field<&R::pid>("pid"),
    util::text_field<&R::host>("host"),
    util::unsigned_field<&R::port>("port"),
    util::text_field<&R::base_url>("baseUrl"),
    util::text_field<&R::package_dir>("packageDir"),
    util::text_field<&R::entrypoint>("entrypoint"),
    RecordField<R>{"processIdentity",
                   [](R& r, const OrderedJson& v, const DecodeContext& c) -> util::Result<void> {
                     // Null means no identity. Whether that is allowed depends on the record
                     // version, which validate_run_record checks once the whole record is decoded.
                     if (v.is_null()) {
                       r.process_identity.reset();
                       return {};
                     }
                     auto identity = server::processes::from_json(util::Json(v));
                     if (!identity) return util::fail(c.error(identity.error(), v));
                     r.process_identity = std::move(*identity);
                     return {};
                   },
                   false, true,
                   [](const R& r) {
                     return r.process_identity ? server::processes::to_json(*r.process_identity)
                                               : OrderedJson();
                   }},
    util::text_field<&R::started_at>("startedAt"),
    util::text_field<&R::updated_at>("updatedAt"),
};
}  // namespace

fs::path run_record_path(const fs::path& root, std::string_view workbench_id) {
  return registry::run_dir(root) / (std::string(workbench_id) + ".json");
}

util::Result<R> decode(const OrderedJson& value, const DecodeContext& context) {
  return util::decode_record<R>(value, "WorkbenchRunRecord", kFields, context);
}

util::Result<R> deserialize_json(std::string_view text) {
  auto doc = TRY(util::parse_strict_located(text));
  return decode(*doc.root, DecodeContext{&doc});
}

OrderedJson to_json(const R& r) { return util::write_record<R>(r, kFields); }

util::Result<void> validate_run_record(const R& r) {
  if (r.record_version != "v2" && r.record_version != "v1")
    return util::fail("unsupported Workbench run record version " + r.record_version);
  TRY(checks::validate_package_segment(r.workbench_id, "run.workbenchId"));
  TRY(checks::validate_package_segment(r.workbench_code, "run.workbenchCode"));
  TRY(checks::validate_package_segment(r.version, "run.version"));
  TRY(checks::validate_relative_package_path(r.entrypoint, "run.entrypoint"));
  // As an argument to kill, pid 0 means the caller's whole process group, not one process.
  if (r.pid == 0) return util::fail("run.pid must be non-zero");
  if (r.host != "127.0.0.1") return util::fail("run.host must be 127.0.0.1");
  if (r.port == 0) return util::fail("run.port must be non-zero");
  // The comparison is exact: with port 8080 the text must end in :8080, and a closing slash after
  // it fails.
  if (r.base_url != "http://127.0.0.1:" + std::to_string(r.port))
    return util::fail("run.baseUrl must match host and port");
  if (util::ascii::trim(r.package_dir).empty()) return util::fail("run.packageDir is required");
  // A v1 record may lack the identity, and one it does carry is not checked here.
  if (r.record_version == "v2") {
    if (!r.process_identity) return util::fail("run.processIdentity is required for v2 records");
    TRY(server::processes::validate_process_identity(*r.process_identity));
  }
  return {};
}

util::Result<std::optional<R>> read_run_record(const fs::path& root,
                                               std::string_view workbench_id) {
  const fs::path path = run_record_path(root, workbench_id);
  auto text = TRY(registry::read_state_file(path));
  // No file is a normal answer, distinct from an unreadable one; clear_invalid_run_record relies
  // on the difference.
  if (!text) return std::optional<R>();
  auto record = deserialize_json(*text);
  if (!record) return util::fail("failed to parse " + shown(path) + ": " + record.error());
  TRY(validate_run_record(*record));
  return std::optional<R>(std::move(*record));
}

util::Result<void> write_run_record(const fs::path& root, const R& record) {
  return registry::write_state_file_atomic(run_record_path(root, record.workbench_id),
                                           to_json(record));
}

util::Result<void> clear_run_record(const fs::path& root, std::string_view workbench_id) {
  return remove_file_if_exists(run_record_path(root, workbench_id));
}

namespace {
template <typename Names>
util::Result<void> clear_if(const fs::path& root, std::string_view workbench_id, Names names) {
  auto current = read_run_record(root, workbench_id);
  // A read error, a missing file and a record the predicate rejects end alike: success, with the
  // file untouched.
  if (!current || !*current || !names(**current)) return {};
  return clear_run_record(root, workbench_id);
}
}  // namespace

util::Result<void> clear_run_record_if_unchanged(const fs::path& root,
                                                 std::string_view workbench_id, const R& seen) {
  // Equality covers all fields, so a record rewritten for the same pid with a new updated_at
  // stays.
  return clear_if(root, workbench_id, [&](const R& current) { return current == seen; });
}

util::Result<void> clear_run_record_of_pid(const fs::path& root, std::string_view workbench_id,
                                           std::uint32_t pid) {
  return clear_if(root, workbench_id, [&](const R& current) { return current.pid == pid; });
}

util::Result<void> clear_invalid_run_record(const fs::path& root, std::string_view workbench_id) {
  // An empty optional is still a success, so a missing file returns here; a failed read, parse or
  // check goes on to the removal.
  if (read_run_record(root, workbench_id)) return {};
  return clear_run_record(root, workbench_id);
}

util::Result<void> remove_file_if_exists(const fs::path& path) {
  std::error_code ec;
  // A missing file makes remove return false without an error; the last test also accepts an error
  // code that says the same.
  if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return {};
  return util::fail("failed to remove " + shown(path) + ": " + ec.message());
}

std::string normalized_path_text(const fs::path& path) {
  std::error_code ec;
  // canonical needs an existing path. For a missing one the text stays as given, so two spellings
  // of it compare as different.
  fs::path canonical = fs::canonical(path, ec);
  return shown(ec ? path : canonical);
}

bool same_package_dir(const fs::path& a, const fs::path& b) {
  return normalized_path_text(a) == normalized_path_text(b);
}

bool run_record_matches_installation(const R& record, std::string_view workbench_id,
                                     std::string_view version, const fs::path& package_dir,
                                     std::string_view entrypoint) {
  // The text comparisons come first, and the file system is asked about the directories once they
  // hold. A root reached through a link still matches.
  return record.workbench_id == workbench_id && record.version == version &&
         record.entrypoint == entrypoint && same_package_dir(record.package_dir, package_dir);
}

}  // namespace workbench::run_record
