/*
 * Maps the install registry and its nested records to JSON and back, and reads and writes the
 * state files beneath them. One field table per record drives both directions, so a key added to a
 * table is decoded and written alike. Loading runs from read_state_file through deserialize_json
 * to validate_install_registry; saving runs from to_json to write_state_file_atomic. Saving
 * neither validates nor sorts, so a caller does both beforehand. No lock is taken here, so a
 * caller that reads, changes and writes back must keep other writers out for the whole span.
 */
#include "workbench/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "workbench/checks.h"

namespace workbench::registry {
namespace fs = std::filesystem;
using util::DecodeContext;
using util::OrderedJson;
using util::RecordField;

namespace {
std::string shown(const fs::path& p) { return server::runtime_control_store::display_path(p); }

template <class T>
OrderedJson list_json(const std::vector<T>& items) {
  // Starting from array() makes an empty vector come out as [] and not as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The keys are the on-disk names: changing one makes files already written unreadable under the
// new name. The order of entries is the order of keys in the output.
const std::array<RecordField<WorkbenchManagedCliRecord>, 5> kCliFields = {
    util::text_field<&WorkbenchManagedCliRecord::shim_name>("shimName"),
    util::text_field<&WorkbenchManagedCliRecord::source>("source"),
    util::text_field<&WorkbenchManagedCliRecord::target_path>("targetPath"),
    util::text_field<&WorkbenchManagedCliRecord::status>("status"),
    util::text_field<&WorkbenchManagedCliRecord::updated_at>("updatedAt"),
};

const std::array<RecordField<WorkbenchManagedSkillRecord>, 6> kSkillFields = {
    util::text_field<&WorkbenchManagedSkillRecord::target_name>("targetName"),
    util::text_field<&WorkbenchManagedSkillRecord::source_dir>("sourceDir"),
    util::text_field<&WorkbenchManagedSkillRecord::target_dir>("targetDir"),
    util::text_field<&WorkbenchManagedSkillRecord::content_sha256>("contentSha256"),
    util::text_field<&WorkbenchManagedSkillRecord::status>("status"),
    util::text_field<&WorkbenchManagedSkillRecord::updated_at>("updatedAt"),
};

using IR = WorkbenchInstallRecord;
// The array size is spelled out, so adding a field means raising 19 as well; one entry too many
// does not compile. The two nested members carry hand-written readers and writers because they
// hand over to other tables.
const std::array<RecordField<IR>, 19> kRecordFields = {
    util::text_field<&IR::workbench_id>("workbenchId"),
    util::text_field<&IR::workbench_code>("workbenchCode"),
    util::text_field<&IR::version>("version"),
    util::optional_text_field<&IR::previous_version>("previousVersion", true),
    util::text_field<&IR::platform>("platform"),
    util::text_field<&IR::arch>("arch"),
    util::optional_text_field<&IR::package_sha256>("packageSha256"),
    util::optional_unsigned_field<&IR::package_size_bytes>("packageSizeBytes"),
    util::text_field<&IR::package_dir>("packageDir"),
    util::text_field<&IR::manifest_path>("manifestPath"),
    RecordField<IR>{
        "managedCli",
        [](IR& r, const OrderedJson& v, const DecodeContext& c) -> util::Result<void> {
          // An explicit null means no managed CLI, just as the writer below turns an empty
          // optional into a null value.
          if (v.is_null()) {
            r.managed_cli.reset();
            return {};
          }
          // The context is passed down so that an error inside the nested record can still be
          // placed in the outer text. TRY leaves the lambda early on failure, which is why its
          // return type is written out.
          r.managed_cli = TRY(decode_managed_cli(v, c));
          return {};
        },
        false, true,
        [](const IR& r) { return r.managed_cli ? to_json(*r.managed_cli) : OrderedJson(); }},
    RecordField<IR>{"managedSkills",
                    [](IR& r, const OrderedJson& v, const DecodeContext& c) -> util::Result<void> {
                      // The list is assigned only once read_list has succeeded, so a failed decode
                      // leaves managed_skills as it was. Null has no branch of its own here,
                      // unlike managedCli.
                      r.managed_skills = TRY(util::read_list<WorkbenchManagedSkillRecord>(
                          v, c, [](const OrderedJson& e, const DecodeContext& ec) {
                            return decode_managed_skill(e, ec);
                          }));
                      return {};
                    },
                    false, true, [](const IR& r) { return list_json(r.managed_skills); }},
    util::defaulted_text_field<&IR::sync_state>("syncState", true),
    util::optional_text_field<&IR::sync_error>("syncError", true),
    util::optional_text_field<&IR::name>("name", true),
    util::optional_text_field<&IR::description>("description", true),
    util::optional_text_field<&IR::icon_url>("iconUrl", true),
    util::text_field<&IR::installed_at>("installedAt"),
    util::text_field<&IR::updated_at>("updatedAt"),
};

using RG = WorkbenchInstallRegistry;
// Decoding only reads schemaVersion as a number; that it must be 1 is enforced later by
// validate_install_registry.
const std::array<RecordField<RG>, 3> kRegistryFields = {
    util::unsigned_field<&RG::schema_version>("schemaVersion"),
    RecordField<RG>{"items",
                    [](RG& r, const OrderedJson& v, const DecodeContext& c) -> util::Result<void> {
                      r.items = TRY(util::read_list<WorkbenchInstallRecord>(
                          v, c, [](const OrderedJson& e, const DecodeContext& ec) {
                            return decode_install_record(e, ec);
                          }));
                      return {};
                    },
                    true, false, [](const RG& r) { return list_json(r.items); }},
    util::text_field<&RG::updated_at>("updatedAt"),
};
}  // namespace

// These helpers only join names. Nothing is created or looked up on disk, so a returned path may
// not exist.
fs::path workbenches_dir(const fs::path& root) { return root / "workbenches"; }
fs::path install_registry_path(const fs::path& root) {
  return workbenches_dir(root) / "registry.json";
}
fs::path packages_dir(const fs::path& root) { return workbenches_dir(root) / "packages"; }
fs::path staging_dir(const fs::path& root) { return workbenches_dir(root) / "staging"; }
fs::path run_dir(const fs::path& root) { return workbenches_dir(root) / "run"; }
// Root /r, id a and version 1.0 give /r/workbenches/packages/a/1.0. Both values must already be
// plain single segments: operator/ discards the left side when the right one is absolute, and it
// keeps ".." as written.
fs::path installed_package_dir(const fs::path& root, std::string_view workbench_id,
                               std::string_view version) {
  return packages_dir(root) / std::string(workbench_id) / std::string(version);
}

// The target needs both a directory and a file name: a bare "registry.json" has no parent and
// "state/" has no file name, so both are refused before the disk is touched.
util::Result<void> write_state_file_atomic(const fs::path& target, const OrderedJson& value) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename())
    return util::fail("path " + shown(target) + " has no parent directory");
  std::error_code ec;
  // A directory that already exists is no error, so repeated writes pass through here freely.
  fs::create_directories(parent, ec);
  if (ec)
    return util::fail("failed to create Workbench state directory " + shown(parent) + ": " +
                      ec.message());
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8. The whole text is built before the atomic
    // write begins, so such a failure leaves the previous file in place.
    text = value.dump(2) + "\n";
  } catch (const std::exception& e) {
    return util::fail("failed to serialize " + shown(target) + ": " + e.what());
  }
  return util::atomic_write(target.string(), text, util::AtomicWriteOptions{0600, true});
}

// Callers must tell three outcomes apart: text, an empty optional for a missing file, and an
// error. Treating an error as missing would let the next write replace a registry that merely
// could not be read.
util::Result<std::optional<std::string>> read_state_file(const fs::path& path) {
  // Without blocking: listing runs on the main thread, and a FIFO put at this name must not
  // hold it.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // errno is saved at once, since building the message can overwrite it.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>();
    return util::fail("failed to read " + shown(path) + ": " + std::strerror(e));
  }
  // The check uses the open descriptor and not the path, so the file examined is the same one that
  // is read afterwards, even if the name is replaced in between.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return util::fail("failed to read " + shown(path) + ": " + std::strerror(errno));
  // A directory fails on the read below, with its own error.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    return util::fail("failed to read " + shown(path) + ": not a regular file");
  auto text = util::read_all(fd.get());
  if (!text)
    return util::fail("failed to read " + shown(path) + ": " + std::strerror(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::string default_sync_state() { return std::string(checks::kDefaultSyncState); }

util::Result<WorkbenchManagedCliRecord> decode_managed_cli(const OrderedJson& v,
                                                           const DecodeContext& c) {
  return util::decode_record<WorkbenchManagedCliRecord>(v, "WorkbenchManagedCliRecord", kCliFields,
                                                        c);
}
util::Result<WorkbenchManagedSkillRecord> decode_managed_skill(const OrderedJson& v,
                                                               const DecodeContext& c) {
  return util::decode_record<WorkbenchManagedSkillRecord>(v, "WorkbenchManagedSkillRecord",
                                                          kSkillFields, c);
}
util::Result<WorkbenchInstallRecord> decode_install_record(const OrderedJson& v,
                                                           const DecodeContext& c) {
  return util::decode_record<WorkbenchInstallRecord>(v, "WorkbenchInstallRecord", kRecordFields, c);
}
// doc has to outlive decode_record, because the context holds its address for locating errors.
util::Result<WorkbenchInstallRegistry> deserialize_json(std::string_view text) {
  auto doc = TRY(util::parse_strict_located(text));
  return util::decode_record<WorkbenchInstallRegistry>(*doc.root, "WorkbenchInstallRegistry",
                                                       kRegistryFields, DecodeContext{&doc});
}

OrderedJson to_json(const WorkbenchManagedCliRecord& r) {
  return util::write_record<WorkbenchManagedCliRecord>(r, kCliFields);
}
OrderedJson to_json(const WorkbenchManagedSkillRecord& r) {
  return util::write_record<WorkbenchManagedSkillRecord>(r, kSkillFields);
}
OrderedJson to_json(const WorkbenchInstallRecord& r) {
  return util::write_record<WorkbenchInstallRecord>(r, kRecordFields);
}
OrderedJson to_json(const WorkbenchInstallRegistry& r) {
  return util::write_record<WorkbenchInstallRegistry>(r, kRegistryFields);
}

// Stops at the first bad value, so one bad record makes the whole registry fail to load. Duplicate
// ids, paths, digests and timestamps are not examined.
util::Result<void> validate_install_registry(const WorkbenchInstallRegistry& registry) {
  if (registry.schema_version != 1)
    return util::fail("unsupported Workbench install registry schemaVersion=" +
                      std::to_string(registry.schema_version));
  for (const auto& item : registry.items) {
    TRY(checks::validate_package_segment(item.workbench_id, "registry.workbenchId"));
    TRY(checks::validate_package_segment(item.workbench_code, "registry.workbenchCode"));
    TRY(checks::validate_package_segment(item.version, "registry.version"));
    // A missing previous version is fine, but one that is present must meet the same segment rule
    // as the current version.
    if (item.previous_version)
      TRY(checks::validate_package_segment(*item.previous_version, "registry.previousVersion"));
    TRY(checks::validate_sync_state(item.sync_state));
    // The comparison is with the fixed set of names and not with the host, so a record for another
    // platform still loads.
    if (item.platform != "linux" && item.platform != "win32" && item.platform != "darwin")
      return util::fail("registry.platform contains unsupported value " + item.platform);
    if (item.arch != "x64" && item.arch != "arm64")
      return util::fail("registry.arch contains unsupported value " + item.arch);
  }
  return {};
}

// Versions compare as text, not as numbers: "1.10.0" sorts before "1.9.0", so the last record of
// an id is not necessarily its newest. Records equal in id and version keep their relative order.
void sort_install_records(std::vector<WorkbenchInstallRecord>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.workbench_id != b.workbench_id) return a.workbench_id < b.workbench_id;
    return a.version < b.version;
  });
}

util::Result<WorkbenchInstallRegistry> read_install_registry(const fs::path& root) {
  const fs::path path = install_registry_path(root);
  auto text = TRY(read_state_file(path));
  // Only a missing file gets here; a file of zero bytes holds a value and goes on to the parser.
  // The fresh registry takes schema version 1 and an empty list from its member defaults.
  if (!text) {
    WorkbenchInstallRegistry fresh;
    fresh.updated_at = server::runtime_control_store::current_timestamp();
    return fresh;
  }
  auto registry = deserialize_json(*text);
  // The path is added here because deserialize_json sees only text. Errors from the validation
  // below pass on without it.
  if (!registry) return util::fail("failed to parse " + shown(path) + ": " + registry.error());
  TRY(validate_install_registry(*registry));
  return std::move(*registry);
}

// Takes the file path itself, while read_install_registry takes the root. The registry is written
// as given: updated_at is not refreshed, so the caller stamps it first.
util::Result<void> write_install_registry(const fs::path& path,
                                          const WorkbenchInstallRegistry& registry) {
  return write_state_file_atomic(path, to_json(registry));
}

}  // namespace workbench::registry
