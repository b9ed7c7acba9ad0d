/*
 * Turns a package manifest between JSON, a checked struct and the file in a package directory.
 * Tables of field descriptors drive decoding, which settles only shape and types; the value rules
 * live apart in validate_manifest. A manifest decoded straight from a request value therefore
 * still has to be validated, whereas read_manifest_file does both. Writing does no validation of
 * its own. The last two functions work on the unpacked package: resolve_entrypoint turns the
 * manifest's relative entrypoint into a canonical path, and ensure_executable then takes such a
 * path and fixes its mode.
 */
#include "workbench/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "workbench/checks.h"

namespace workbench::manifest {
namespace fs = std::filesystem;
using util::DecodeContext;
using util::OrderedJson;
using util::RecordField;

namespace {
std::string shown(const fs::path& p) { return server::runtime_control_store::display_path(p); }
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

const std::array<RecordField<WorkbenchCliManifest>, 2> kCliFields = {
    util::text_field<&WorkbenchCliManifest::source>("source"),
    util::text_field<&WorkbenchCliManifest::shim_name>("shimName"),
};

// contentSha256 has a hand-written reader because it fills an optional: a Skill without a digest
// stays distinguishable from one with an empty string, and validate_manifest checks the digest's
// form only when one is present.
const std::array<RecordField<WorkbenchManagedSkillManifest>, 3> kSkillFields = {
    util::text_field<&WorkbenchManagedSkillManifest::source_dir>("sourceDir"),
    util::text_field<&WorkbenchManagedSkillManifest::target_name>("targetName"),
    RecordField<WorkbenchManagedSkillManifest>{
        "contentSha256",
        [](WorkbenchManagedSkillManifest& r, const OrderedJson& v,
           const DecodeContext& c) -> util::Result<void> {
          r.content_sha256 = TRY(util::read_optional_string(v, c));
          return {};
        },
        false, true},
};

util::Result<WorkbenchCliManifest> decode_cli(const OrderedJson& v, const DecodeContext& c) {
  return util::decode_record<WorkbenchCliManifest>(v, "WorkbenchCliManifest", kCliFields, c);
}
util::Result<WorkbenchManagedSkillManifest> decode_skill(const OrderedJson& v,
                                                         const DecodeContext& c) {
  return util::decode_record<WorkbenchManagedSkillManifest>(v, "WorkbenchManagedSkillManifest",
                                                            kSkillFields, c);
}

const std::array<RecordField<WorkbenchPackageManifest>, 9> kManifestFields = {
    RecordField<WorkbenchPackageManifest>{"schemaVersion",
                                          [](WorkbenchPackageManifest& r, const OrderedJson& v,
                                             const DecodeContext& c) -> util::Result<void> {
                                            // The 255 passed to the reader matches the width of
                                            // the one-byte field, so the cast loses nothing.
                                            // Whether the version is supported is decided later: 2
                                            // decodes here and is refused by validate_manifest
                                            // with its own message.
                                            r.schema_version = static_cast<std::uint8_t>(
                                                TRY(util::read_unsigned(v, 255, c)));
                                            return {};
                                          }},
    util::text_field<&WorkbenchPackageManifest::entrypoint>("entrypoint"),
    util::text_field<&WorkbenchPackageManifest::host_env>("hostEnv"),
    util::text_field<&WorkbenchPackageManifest::port_env>("portEnv"),
    util::text_field<&WorkbenchPackageManifest::health_path>("healthPath"),
    util::text_field<&WorkbenchPackageManifest::version_path>("versionPath"),
    RecordField<WorkbenchPackageManifest>{"startupTimeoutSeconds",
                                          [](WorkbenchPackageManifest& r, const OrderedJson& v,
                                             const DecodeContext& c) -> util::Result<void> {
                                            // Any unsigned 64-bit value decodes here; the range of
                                            // 5 to 120 seconds is enforced in validate_manifest.
                                            r.startup_timeout_seconds =
                                                TRY(util::read_unsigned(v, UINT64_MAX, c));
                                            return {};
                                          }},
    RecordField<WorkbenchPackageManifest>{"cli",
                                          [](WorkbenchPackageManifest& r, const OrderedJson& v,
                                             const DecodeContext& c) -> util::Result<void> {
                                            // An explicit null means the same as a missing key:
                                            // the package publishes no shim. Without this branch
                                            // null would reach decode_cli, which expects a record.
                                            if (v.is_null()) {
                                              r.cli.reset();
                                              return {};
                                            }
                                            r.cli = TRY(decode_cli(v, c));
                                            return {};
                                          },
                                          false, true},
    RecordField<WorkbenchPackageManifest>{
        "skills",
        [](WorkbenchPackageManifest& r, const OrderedJson& v,
           const DecodeContext& c) -> util::Result<void> {
          // Each element goes through decode_skill, so the first malformed Skill fails the whole
          // manifest rather than being dropped.
          r.skills = TRY(util::read_list<WorkbenchManagedSkillManifest>(v, c, decode_skill));
          return {};
        },
        false, true},
};

// Accepts A-Z, 0-9 and underscore, with no digit in front: "PORT_2" passes, "2PORT" and "Port"
// fail. The ranges are compared by hand, so the process locale has no influence. The empty check
// must stay first, since value[0] and substr(1) rely on at least one character.
util::Result<void> validate_env_name(std::string_view value, std::string_view label) {
  const std::string l(label);
  if (value.empty()) return util::fail(l + " must be a valid environment variable name");
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (value[0] != '_' && !upper(value[0]))
    return util::fail(l + " must start with an uppercase letter or underscore");
  for (char c : value.substr(1))
    if (c != '_' && !upper(c) && !(c >= '0' && c <= '9'))
      return util::fail(l + " contains unsupported characters");
  return {};
}

// Each of the two variables may take exactly one reserved name, its own. A hostEnv of
// ZORVEK_SIDECAR_HOST returns early as allowed, while a hostEnv of ZORVEK_SIDECAR_PORT runs into
// the list and fails.
util::Result<void> check_reserved_env_name(std::string_view value, std::string_view label,
                                           std::string_view allowed) {
  if (value == allowed) return {};
  for (auto name : reserved_env_names())
    if (value == name)
      return util::fail(std::string(label) +
                        " conflicts with a reserved sidecar environment variable");
  return {};
}

// The ".." test is a plain substring search, stricter than a test by component: "/a/../b" is
// refused, and so is "/a..b".
util::Result<void> validate_http_path(std::string_view value, std::string_view label) {
  if (value.empty() || value[0] != '/' || value.find('\\') != std::string_view::npos ||
      value.find("..") != std::string_view::npos)
    return util::fail(std::string(label) + " must be an absolute HTTP path");
  return {};
}

util::Result<void> validate_skill_name(std::string_view value, std::string_view label) {
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !value.empty() && value.size() <= 64 && lower_digit(value[0]);
  // substr(1) on an empty view would throw, hence the start of 0 in that case; ok is already false
  // by then, and the loop has nothing to visit.
  for (char c : value.substr(value.empty() ? 0 : 1)) ok = ok && (lower_digit(c) || c == '-');
  if (!ok) return util::fail(std::string(label) + " is not a valid Skill name");
  return {};
}

// Compares whole components, not characters: with root "/p/app", the path "/p/app-old/run" is
// outside although its text starts the same. Both arguments must be canonical, because a ".." or a
// link would be compared as an ordinary name. A path equal to root counts as inside.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}
}  // namespace

util::Result<void> check_skill_name(std::string_view value, std::string_view label) {
  return validate_skill_name(value, label);
}

util::Result<WorkbenchPackageManifest> deserialize_content(const OrderedJson& value,
                                                           const DecodeContext& context) {
  return util::decode_record<WorkbenchPackageManifest>(value, "WorkbenchPackageManifest",
                                                       kManifestFields, context);
}

util::Result<WorkbenchPackageManifest> deserialize_json(std::string_view text) {
  // doc has to outlive the decoding, as the context holds a pointer to it for placing errors in
  // the text.
  auto doc = TRY(util::parse_strict_located(text));
  return deserialize_content(*doc.root, DecodeContext{&doc});
}

// Built on first use and shared for the life of the process, so callers may keep the reference and
// the views in it.
const std::vector<std::string_view>& reserved_env_names() {
  static const std::vector<std::string_view> names = {
      "ZORVEK_HOME",
      "MEMORY_API_BASE_URL",
      "ZORVEK_SIDECAR_HOST",
      "ZORVEK_SIDECAR_PORT",
      "ZORVEK_AVATAR_LOG_DIR",
      "ZORVEK_SIDECAR_API_TOKEN",
      "ZORVEK_AVATAR_SERVER_HOME",
      "ZORVEK_SIDECAR_ACCOUNT_ID",
      "ZORVEK_SIDECAR_USER_TOKEN",
      "ZORVEK_CONNECTOR_RESOURCE_DIR",
      "MEMORY_IMPORT_GATEWAY_BASE_URL",
      "ZORVEK_AVATAR_SERVER_ENVIRONMENT",
  };
  return names;
}

util::Result<WorkbenchPackageManifest> validate_manifest(const WorkbenchPackageManifest& m) {
  // Checked before everything else, so a manifest of another schema is reported as such and not by
  // whichever field rule it happens to break. A default-constructed manifest has version 0 and
  // fails here too.
  if (m.schema_version != 1)
    return util::fail("unsupported workbench package manifest schemaVersion=" +
                      std::to_string(m.schema_version));
  TRY(checks::validate_relative_package_path(m.entrypoint, "manifest.entrypoint"));
  TRY(validate_env_name(m.host_env, "manifest.hostEnv"));
  TRY(validate_env_name(m.port_env, "manifest.portEnv"));
  // One variable cannot carry both the host and the port; the second value would overwrite the
  // first.
  if (m.host_env == m.port_env)
    return util::fail("manifest.hostEnv and manifest.portEnv must be different");
  TRY(check_reserved_env_name(m.host_env, "manifest.hostEnv", "ZORVEK_SIDECAR_HOST"));
  TRY(check_reserved_env_name(m.port_env, "manifest.portEnv", "ZORVEK_SIDECAR_PORT"));
  TRY(validate_http_path(m.health_path, "manifest.healthPath"));
  TRY(validate_http_path(m.version_path, "manifest.versionPath"));
  if (m.cli) {
    TRY(checks::validate_relative_package_path(m.cli->source, "manifest.cli.source"));
    TRY(checks::validate_package_segment(m.cli->shim_name, "manifest.cli.shimName"));
  }
  for (std::size_t i = 0; i < m.skills.size(); ++i) {
    const auto& skill = m.skills[i];
    const std::string at = "manifest.skills[" + std::to_string(i) + "]";
    TRY(checks::validate_relative_package_path(skill.source_dir, at + ".sourceDir"));
    TRY(validate_skill_name(skill.target_name, at + ".targetName"));
    // Compares with earlier entries only, so each pair is seen once and the error names the later
    // of the two. With names a, b, a it is skills[2] that fails. Two Skills with one target name
    // would compete for the same published copy.
    for (std::size_t j = 0; j < i; ++j)
      if (m.skills[j].target_name == skill.target_name)
        return util::fail(at + ".targetName duplicates another managed Skill");
    if (skill.content_sha256) TRY(checks::validate_sha256_hex(*skill.content_sha256));
  }
  // Both ends are allowed: 5 and 120 pass, 4 and 121 fail.
  if (m.startup_timeout_seconds < 5 || m.startup_timeout_seconds > 120)
    return util::fail("manifest.startupTimeoutSeconds must be between 5 and 120 seconds");
  return m;
}

OrderedJson to_json(const WorkbenchPackageManifest& m) {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = m.schema_version;
  out["entrypoint"] = m.entrypoint;
  out["hostEnv"] = m.host_env;
  out["portEnv"] = m.port_env;
  out["healthPath"] = m.health_path;
  out["versionPath"] = m.version_path;
  out["startupTimeoutSeconds"] = m.startup_timeout_seconds;
  if (m.cli) out["cli"] = OrderedJson{{"source", m.cli->source}, {"shimName", m.cli->shim_name}};
  if (!m.skills.empty()) {
    OrderedJson skills = OrderedJson::array();
    for (const auto& s : m.skills) {
      OrderedJson skill = OrderedJson::object();
      skill["sourceDir"] = s.source_dir;
      skill["targetName"] = s.target_name;
      // Left out when absent, so that reading the file back yields an absent digest again and the
      // two structs compare equal.
      if (s.content_sha256) skill["contentSha256"] = *s.content_sha256;
      skills.push_back(std::move(skill));
    }
    out["skills"] = std::move(skills);
  }
  return out;
}

std::string to_file_text(const WorkbenchPackageManifest& m) { return to_json(m).dump(2); }

util::Result<WorkbenchPackageManifest> read_manifest_file(const fs::path& package_dir) {
  const fs::path path = package_dir / kManifestFileName;
  auto text = util::read_file(path.string());
  if (!text)
    return util::fail("failed to read Workbench manifest " + shown(path) + ": " + text.error());
  // Read and parse failures are wrapped with the file's path; a failure from validate_manifest is
  // passed on as it is, naming the manifest field instead.
  auto decoded = deserialize_json(*text);
  if (!decoded)
    return util::fail("failed to parse Workbench manifest " + shown(path) + ": " + decoded.error());
  return validate_manifest(*decoded);
}

util::Result<void> write_manifest_file(const fs::path& package_dir,
                                       const WorkbenchPackageManifest& manifest) {
  std::string text;
  try {
    // The text is complete before the directory is touched, so a manifest that cannot be
    // serialized leaves the existing file alone. The catch turns an exception from the JSON
    // library into the Result that callers expect.
    text = to_file_text(manifest);
  } catch (const std::exception& e) {
    return util::fail(std::string("failed to serialize Workbench manifest: ") + e.what());
  }
  const fs::path path = package_dir / kManifestFileName;
  auto failed = [&](const std::string& why) {
    return util::fail("failed to write Workbench manifest " + shown(path) + ": " + why);
  };
  // Whatever the archive left at this name goes first (a read-only file, a directory, a link).
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link is found as well. remove_all
  // likewise deletes a link and not what it points to.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(path, ec);
    if (ec) return failed(ec.message());
  }
  // O_EXCL insists on creating the file: should something appear at this name after the removal,
  // the open fails instead of writing into it or through a link.
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return failed(errno_text(errno));
  if (auto w = util::write_all(fd.get(), text); !w) return failed(errno_text(w.error()));
  return {};
}

util::Result<fs::path> resolve_entrypoint(const fs::path& package_dir,
                                          std::string_view entrypoint) {
  // Checked again for callers whose entrypoint did not come through validate_manifest. It matters
  // for the join below too, since appending an absolute path would discard package_dir altogether.
  TRY(checks::validate_relative_package_path(entrypoint, "manifest.entrypoint"));
  std::error_code ec;
  const fs::path root = fs::canonical(package_dir, ec);
  if (ec) return util::fail("failed to resolve Workbench package dir: " + ec.message());
  // The textual check cannot see links. canonical follows them and requires the target to exist,
  // so a link "run" pointing to /bin/sh becomes /bin/sh, which inside() then refuses. The package
  // root is made canonical as well, or a link above it would make every program look foreign.
  const fs::path program = fs::canonical(package_dir / fs::path(std::string(entrypoint)), ec);
  if (ec) return util::fail("failed to resolve Workbench entrypoint: " + ec.message());
  if (!inside(root, program)) return util::fail("Workbench entrypoint escapes the package root");
  if (!fs::is_regular_file(program, ec)) return util::fail("Workbench entrypoint is not a file");
  return program;
}

util::Result<void> ensure_executable(const fs::path& entrypoint) {
  struct stat st {};
  if (::stat(entrypoint.c_str(), &st) != 0)
    return util::fail("failed to inspect Workbench entrypoint " + shown(entrypoint) + ": " +
                      errno_text(errno));
  // The owner is who runs it: a group or other execute bit alone does not do.
  if ((st.st_mode & S_IXUSR) != 0) return {};
  // The permission bits already present are kept, special ones included, and only the owner's
  // three are added: 0644 becomes 0744. Masking with 07777 strips the file type that st_mode also
  // carries.
  if (::chmod(entrypoint.c_str(), (st.st_mode & 07777) | 0700) != 0)
    return util::fail("failed to mark Workbench entrypoint executable " + shown(entrypoint) + ": " +
                      errno_text(errno));
  return {};
}

}  // namespace workbench::manifest
