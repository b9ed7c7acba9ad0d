/*
 * Publishes a package's command-line shim and skill directories into the store's bin and skills
 * directories. Each source is first resolved to a real path inside the package, and each published
 * asset gets a JSON marker naming its kind and owning workbench. An existing asset is replaced
 * only after check_managed_marker has accepted its marker for the same workbench. New assets are
 * built under temporary names and renamed into place, so an interrupted build does not touch the
 * published one.
 */
#include "workbench/managed_assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/ascii.h"
#include "util/crypto.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/utf8_text.h"
#include "workbench/checks.h"
#include "workbench/package_archive.h"
#include "workbench/run_record.h"

namespace workbench::managed_assets {
namespace fs = std::filesystem;
using registry::WorkbenchManagedCliRecord;
using registry::WorkbenchManagedSkillRecord;
using server::runtime_control_store::current_timestamp;
using server::runtime_control_store::display_path;
using util::OrderedJson;

namespace {
constexpr std::string_view kSymlinks = "managed Workbench Skill must not contain symlinks";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Compares whole components, so /pkg/app contains /pkg/app/x but not /pkg/app2/x; a root also
// contains itself. The test is purely textual, so both paths must already be canonical.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}

// Process 812 at 1700000000000 ms gives "812-1700000000000". Two calls in one process within the
// same millisecond give the same text, so the temporary link and the staged directory are removed
// before they are created.
util::Result<std::string> unique_suffix() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (ms < 0) return util::fail(std::string("system clock is before the Unix epoch"));
  return std::to_string(::getpid()) + "-" + std::to_string(ms);
}

// Sorted keys, as the marker files have always been written.
OrderedJson sorted(const OrderedJson& value) {
  // Only objects are sorted, at each nested level; an array is returned as it is, so objects
  // inside it keep their key order.
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  OrderedJson out = OrderedJson::object();
  for (const auto& k : keys) out[k] = sorted(value.at(k));
  return out;
}

// The keys are inserted in alphabetical order because OrderedJson keeps insertion order and only
// the record is passed through sorted. A new key has to go in at its alphabetical place.
OrderedJson marker(std::string_view kind, std::string_view id, std::string_view version,
                   OrderedJson record) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = kind;
  o["managedBy"] = kManagedBy;
  o["record"] = sorted(record);
  o["version"] = version;
  o["workbenchId"] = id;
  return o;
}

// A dangling link counts as existing, which fs::exists would deny; a broken shim therefore still
// needs a matching marker before it is replaced.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Lists a directory as (path, own type) pairs, with the listing's own error texts.
util::Result<std::vector<std::pair<fs::path, fs::file_type>>> list_dir(const fs::path& dir) {
  std::vector<std::pair<fs::path, fs::file_type>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return util::fail("failed to read managed Workbench Skill dir " + display_path(dir) + ": " +
                      ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      return util::fail("failed to read managed Workbench Skill entry " + display_path(dir) + ": " +
                        ec.message());
    // The entry's own type is taken, so a link shows up as a link and the callers can refuse it.
    const auto type = it->symlink_status(ec).type();
    if (ec)
      return util::fail("failed to inspect managed Workbench Skill entry " +
                        display_path(it->path()) + ": " + ec.message());
    out.emplace_back(it->path(), type);
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends without reaching
  // its own check. Without this one a truncated listing would pass as complete.
  if (ec)
    return util::fail("failed to read managed Workbench Skill entry " + display_path(dir) + ": " +
                      ec.message());
  return out;
}

// The manifest's values and the ownership of an existing shim are checked before the marker or
// link is written; the bin directory is all that can be created earlier.
util::Result<WorkbenchManagedCliRecord> publish_cli(const fs::path& root,
                                                    const fs::path& package_dir,
                                                    std::string_view id, std::string_view version,
                                                    const manifest::WorkbenchCliManifest& cli) {
  TRY(checks::validate_relative_package_path(cli.source, "manifest.cli.source"));
  TRY(checks::validate_package_segment(cli.shim_name, "manifest.cli.shimName"));
  const fs::path program =
      TRY(resolve_package_relative_path(package_dir, cli.source, "manifest.cli.source"));
  std::error_code ec;
  if (!fs::is_regular_file(program, ec))
    return util::fail(std::string("manifest.cli.source must resolve to a file"));
  const fs::path bin = root / "bin";
  fs::create_directories(bin, ec);
  if (ec)
    return util::fail("failed to create managed Workbench CLI dir " + display_path(bin) + ": " +
                      ec.message());
  const fs::path shim = bin / cli.shim_name;
  const fs::path marker_path = shim_marker_path(root, cli.shim_name);
  // With no shim in place any leftover marker is ignored, so a publish that failed between marker
  // and link can simply be run again.
  if (exists_no_follow(shim))
    TRY(check_managed_marker(marker_path, "workbench-cli", id, shim, "Workbench CLI shim"));

  WorkbenchManagedCliRecord record{cli.shim_name, cli.source, display_path(shim), "published",
                                   current_timestamp()};
  // The marker first, then the link under a temporary name renamed over the shim: a failure
  // leaves neither an unmarked link nor a missing shim.
  TRY(registry::write_state_file_atomic(marker_path, managed_cli_marker(id, version, record)));
  // For shim "tool" this is ".tool.link-812-1700000000000". It lies in bin itself because rename
  // cannot cross file systems.
  const fs::path temporary = bin / ("." + cli.shim_name + ".link-" + TRY(unique_suffix()));
  (void)run_record::remove_file_if_exists(temporary);
  // The link holds the program's absolute canonical path, so the shim dangles once that package
  // directory is moved or removed.
  fs::create_symlink(program, temporary, ec);
  if (ec)
    return util::fail("failed to create managed Workbench CLI shim " + display_path(shim) + ": " +
                      ec.message());
  if (::rename(temporary.c_str(), shim.c_str()) != 0) {
    // errno is saved first, since the removal below may overwrite it.
    const int e = errno;
    (void)run_record::remove_file_if_exists(temporary);
    return util::fail("failed to create managed Workbench CLI shim " + display_path(shim) + ": " +
                      errno_text(e));
  }
  return record;
}

// Works in three stages: verify the source, build a complete staged copy, then swap it in. The
// published skill is not touched before the swap, so a failed check or copy leaves it as it was.
util::Result<WorkbenchManagedSkillRecord> publish_skill(
    const fs::path& root, const fs::path& package_dir, std::string_view id,
    std::string_view version, const manifest::WorkbenchManagedSkillManifest& skill) {
  TRY(checks::validate_relative_package_path(skill.source_dir, "manifest.skills[].sourceDir"));
  TRY(manifest::check_skill_name(skill.target_name, "manifest.skills[].targetName"));
  const fs::path source = TRY(
      resolve_package_relative_path(package_dir, skill.source_dir, "manifest.skills[].sourceDir"));
  std::error_code ec;
  if (!fs::is_directory(source, ec))
    return util::fail(std::string("manifest.skills[].sourceDir must resolve to a directory"));
  if (!fs::is_regular_file(source / "SKILL.md", ec))
    return util::fail("managed Workbench Skill " + display_path(source) +
                      " does not contain SKILL.md");
  ManagedFiles files;
  TRY(collect_managed_skill_files(source, source, files));
  // Directory listings come in no fixed order, so the digest would vary between machines without
  // this sort.
  sort_managed_files_by_path(files);
  const std::string digest = TRY(skill_content_digest(files));
  // The comparison ignores case because hex digits may be declared in either. Without a declared
  // digest nothing is compared, but the computed one still goes into the record.
  if (skill.content_sha256 && !util::ascii::iequals(*skill.content_sha256, digest))
    return util::fail("managed Workbench Skill " + skill.target_name + " SHA-256 mismatch");

  const fs::path skills = root / "skills";
  const fs::path target = skills / skill.target_name;
  // Also true for a plain file or a link of that name; neither can be replaced unless a valid
  // marker is found below it.
  const bool had_target = exists_no_follow(target);
  if (had_target)
    TRY(check_managed_marker(target / kSkillMarkerName, "workbench-skill", id, target,
                             "Workbench Skill"));
  // Staging sits below the skills directory so that the renames normally stay within one file
  // system.
  const fs::path staging = skills / ".staging";
  fs::create_directories(staging, ec);
  if (ec)
    return util::fail("failed to create managed Workbench Skill staging dir " +
                      display_path(staging) + ": " + ec.message());
  auto suffix = unique_suffix();
  if (!suffix)
    return util::fail("failed to create managed Workbench Skill timestamp: " + suffix.error());
  const fs::path staged = staging / (skill.target_name + "-" + *suffix);
  const fs::path aside = staging / (skill.target_name + "-" + *suffix + ".previous");
  package_archive::remove_workbench_dir(staged);
  // Removes the staged copy on each early return. After a successful swap the rename has already
  // moved it away from this name.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { package_archive::remove_workbench_dir(path); }
  } cleanup{staged};

  TRY(copy_managed_skill_dir(source, staged));
  WorkbenchManagedSkillRecord record{skill.target_name,    skill.source_dir,
                                     display_path(target), digest,
                                     "published",          current_timestamp()};
  // The marker goes into the staged copy, so the skill never appears at its target without one.
  // The digest was taken from the source, so the marker is not part of it.
  TRY(registry::write_state_file_atomic(staged / kSkillMarkerName,
                                        managed_skill_marker(id, version, record)));
  // The old copy goes aside, the new one in; on failure the old one comes back.
  const auto failed = [&](int e) {
    return util::fail("failed to publish managed Workbench Skill " + display_path(target) + ": " +
                      errno_text(e));
  };
  // rename cannot replace a directory that has contents, so the old copy must move out first; for
  // a moment the target does not exist. If this step fails, nothing has changed.
  if (had_target && ::rename(target.c_str(), aside.c_str()) != 0) return failed(errno);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Saved before the rollback rename, which may set errno itself, so the message tells why the
    // swap failed.
    const int e = errno;
    if (had_target) (void)::rename(aside.c_str(), target.c_str());
    return failed(e);
  }
  // The old copy is deleted only now, as until the swap succeeded it was needed for the rollback.
  if (had_target) package_archive::remove_workbench_dir(aside);
  return record;
}
}  // namespace

// The marker is a dotfile beside the shim, since a link cannot carry one inside as a skill
// directory does. With another name pattern, shims already published would count as unmanaged and
// be refused.
fs::path shim_marker_path(const fs::path& root, std::string_view shim_name) {
  return root / "bin" / ("." + std::string(shim_name) + ".zorvek-managed-cli.json");
}

// The textual check rejects ".." first; canonical then follows links, so "bin/tool" linked to
// /usr/bin/env is refused as outside the package. The base is made canonical too, or a package
// directory reached through a link would match nothing. The path must exist, as canonical fails
// otherwise.
util::Result<fs::path> resolve_package_relative_path(const fs::path& package_dir,
                                                     std::string_view path,
                                                     std::string_view label) {
  TRY(checks::validate_relative_package_path(path, label));
  std::error_code ec;
  const fs::path base = fs::canonical(package_dir, ec);
  if (ec) return util::fail("failed to resolve Workbench package dir: " + ec.message());
  const fs::path resolved = fs::canonical(package_dir / fs::path(std::string(path)), ec);
  if (ec) return util::fail("failed to resolve " + std::string(label) + ": " + ec.message());
  if (!inside(base, resolved)) return util::fail(std::string(label) + " escapes the package root");
  return resolved;
}

// Walks down from dir while base stays fixed, so with base /p/s the file /p/s/ref/a.md is stored
// as "ref/a.md". Entries are appended to files, which is not cleared and may be partly filled
// after an error.
util::Result<void> collect_managed_skill_files(const fs::path& base, const fs::path& dir,
                                               ManagedFiles& files) {
  for (const auto& [path, type] : TRY(list_dir(dir))) {
    if (type == fs::file_type::directory) {
      TRY(collect_managed_skill_files(base, path, files));
    } else if (type == fs::file_type::symlink) {
      return util::fail(std::string(kSymlinks));
    } else if (type != fs::file_type::regular) {
      return util::fail("managed Workbench Skill entry " + display_path(path) +
                        " must be a file or directory");
    } else {
      const fs::path relative = path.lexically_relative(base);
      if (relative.empty() || *relative.begin() == "..")
        return util::fail("failed to relativize managed Workbench Skill file " +
                          display_path(path) + ": not below the Skill directory");
      files.emplace_back(relative.generic_string(), path);
    }
  }
  return {};
}

// Orders by path component, not by raw string: "a/b" comes before "a-b" because "a" sorts before
// "a-b", though '-' is a lower byte than '/'. Digests depend on this order, so changing it would
// break the match with declared ones.
void sort_managed_files_by_path(ManagedFiles& files) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    const fs::path pa(a.first), pb(b.first);
    return std::lexicographical_compare(
        pa.begin(), pa.end(), pb.begin(), pb.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
}

// Hashes path, zero byte, content, zero byte for each file: a lone SKILL.md holding "hi" feeds in
// "SKILL.md", 0, "hi", 0. Renaming a file therefore changes the digest. Files are taken in the
// order given, so the caller has to sort them first.
util::Result<std::string> skill_content_digest(const ManagedFiles& files) {
  util::Sha256 hash;
  // One 65536-byte buffer serves all files, so memory use does not grow with file size.
  std::string buffer(64 * 1024, '\0');
  for (const auto& [relative, full] : files) {
    auto failed = [&](int e) {
      return util::fail("failed to read managed Workbench Skill file " + display_path(full) + ": " +
                        errno_text(e));
    };
    hash.update(util::utf8_text::lossy(relative));
    // The length is given explicitly because a string_view made from "\0" alone would be empty.
    hash.update(std::string_view("\0", 1));
    // O_NOFOLLOW makes the open fail if the file was swapped for a link after the listing.
    util::Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failed(errno);
    while (true) {
      auto n = util::read_some(fd.get(), buffer.data(), buffer.size());
      if (!n) return failed(n.error());
      if (*n == 0) break;
      hash.update(std::string_view(buffer.data(), *n));
    }
    hash.update(std::string_view("\0", 1));
  }
  const auto digest = hash.finish();
  return util::hex_encode_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

util::Result<void> copy_managed_skill_dir(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return util::fail("failed to create managed Workbench Skill dir " + display_path(destination) +
                      ": " + ec.message());
  // The source is listed afresh, so entry types are judged again here instead of relying on the
  // earlier collection.
  for (const auto& [path, type] : TRY(list_dir(source))) {
    const fs::path to = destination / path.filename();
    if (type == fs::file_type::symlink) return util::fail(std::string(kSymlinks));
    if (type == fs::file_type::directory) {
      TRY(copy_managed_skill_dir(path, to));
    } else if (type == fs::file_type::regular) {
      fs::copy_file(path, to, fs::copy_options::overwrite_existing, ec);
      // Sets the source's mode on the copy, so an executable script stays executable.
      if (!ec) fs::permissions(to, fs::status(path).permissions(), ec);
      if (ec)
        return util::fail("failed to copy managed Workbench Skill file " + display_path(path) +
                          ": " + ec.message());
    } else {
      return util::fail("managed Workbench Skill entry " + display_path(path) +
                        " must be a file or directory");
    }
  }
  return {};
}

// The kind written here must equal the one publish_cli hands to check_managed_marker, or a
// workbench could not replace its own shim; the same holds for skills below.
OrderedJson managed_cli_marker(std::string_view id, std::string_view version,
                               const WorkbenchManagedCliRecord& record) {
  return marker("workbench-cli", id, version, registry::to_json(record));
}

OrderedJson managed_skill_marker(std::string_view id, std::string_view version,
                                 const WorkbenchManagedSkillRecord& record) {
  return marker("workbench-skill", id, version, registry::to_json(record));
}

// Accepts a marker only if it is a regular file with strict JSON, the expected managedBy and kind,
// and this workbench's id. The version is not compared, so the same workbench can publish a newer
// one over it.
util::Result<void> check_managed_marker(const fs::path& marker_path, std::string_view kind,
                                        std::string_view id, const fs::path& asset,
                                        std::string_view label) {
  const std::string shown_asset = display_path(asset);
  std::error_code ec;
  if (!fs::is_regular_file(marker_path, ec) || ec)
    return util::fail("refusing to overwrite unmanaged " + std::string(label) + " " + shown_asset);
  auto text = registry::read_state_file(marker_path);
  if (!text) return util::fail(text.error());
  if (!*text)
    return util::fail("refusing to overwrite unmanaged " + std::string(label) + " " + shown_asset);
  auto parsed = util::parse_strict(**text);
  if (!parsed)
    return util::fail("failed to parse " + display_path(marker_path) + ": " + parsed.error());
  const auto& value = *parsed;
  // A missing key, a value that is not a string or a document that is not an object gives nullopt.
  // That equals no string, so such a marker ends in a refusal instead of an exception.
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    if (!value.is_object() || !value.contains(key) || !value.at(key).is_string())
      return std::nullopt;
    return value.at(key).get<std::string>();
  };
  if (text_at("managedBy") != std::string(kManagedBy) || text_at("kind") != std::string(kind))
    return util::fail("refusing to overwrite " + std::string(label) + " " + shown_asset +
                      " with invalid managed marker");
  // Ownership is checked last: a valid marker of workbench "a" met while publishing "b" gets the
  // message about a different workbench, not the one about an invalid marker.
  if (text_at("workbenchId") == std::string(id)) return {};
  return util::fail("refusing to overwrite " + std::string(label) + " " + shown_asset +
                    " managed by different Workbench");
}

util::Result<PublishedAssets> publish_managed_assets(
    const fs::path& root, const fs::path& package_dir, std::string_view id,
    std::string_view version, const manifest::WorkbenchPackageManifest& manifest) {
  PublishedAssets out;
  // The shim goes first, then the skills in manifest order. The first failure returns at once and
  // out is lost with it, while assets published before it stay in place.
  if (manifest.cli) out.cli = TRY(publish_cli(root, package_dir, id, version, *manifest.cli));
  for (const auto& skill : manifest.skills)
    out.skills.push_back(TRY(publish_skill(root, package_dir, id, version, skill)));
  return out;
}

}  // namespace workbench::managed_assets
