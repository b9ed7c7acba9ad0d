/*
 * Decides whether a package directory of a workbench may go, and moves it out of the packages tree
 * before deleting it. The main path starts in the destructor of UncommittedPackage: retire() finds
 * the expected parent, gathers the paths in use and the process command lines, and hands an unused
 * package to retire_package_dir. An error on the way leaves the package where it is, because
 * unknown use counts as use. cleanup_stale_staging runs apart from that and also picks up gc-
 * directories whose deletion did not finish.
 */
#include "workbench/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "framework/log.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "workbench/checks.h"
#include "workbench/package_archive.h"
#include "workbench/registry.h"
#include "workbench/run_record.h"

namespace workbench::retention {
namespace fs = std::filesystem;
using package_archive::remove_workbench_dir;
using server::runtime_control_store::display_path;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer::retention"); }

// The search resumes behind the inserted text. With from "/a" and to "/a/b", a search from the
// same spot would find "/a" again in the replacement and go on without end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// An unsigned decimal with one optional leading "+", within 128 bits.
bool is_u128_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  constexpr std::string_view kMax = "340282366920938463463374607431768211455";
  // With leading zeros gone, fewer digits mean a smaller number, and at equal length text order is
  // number order. "007" is judged as "7".
  return text.size() < kMax.size() || (text.size() == kMax.size() && text <= kMax);
}
}  // namespace

util::Result<void> ensure_plain_directory(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return util::fail(ec.message());
  if (status.type() != fs::file_type::directory)
    return util::fail("cleanup refuses non-directory or symlink " + display_path(path));
  return {};
}

util::Result<fs::path> package_root_for(const fs::path& root, std::string_view workbench_id) {
  TRY(checks::validate_package_segment(workbench_id, "workbenchId"));
  std::error_code ec;
  fs::path path = fs::canonical(root, ec);
  if (ec) return util::fail(ec.message());
  for (std::string_view part :
       {std::string_view("workbenches"), std::string_view("packages"), workbench_id}) {
    path /= part;
    // Checked at each step because the lookup of a longer path follows links in its earlier parts:
    // a link at packages would go unseen if just the last directory were tested.
    TRY(ensure_plain_directory(path));
  }
  return path;
}

util::Result<std::vector<fs::path>> collect_active_packages(const fs::path& root,
                                                            std::string_view workbench_id) {
  std::vector<fs::path> active;
  for (const auto& record : TRY(registry::read_install_registry(root)).items) {
    active.emplace_back(record.package_dir);
    if (record.previous_version)
      active.push_back(
          registry::installed_package_dir(root, record.workbench_id, *record.previous_version));
  }
  if (auto run = TRY(run_record::read_run_record(root, workbench_id)))
    active.emplace_back(run->package_dir);

  const fs::path bin = root / "bin";
  std::error_code ec;
  (void)fs::status(bin, ec);
  if (ec) return active;
  fs::directory_iterator it(bin, ec);
  if (ec) return util::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return util::fail(ec.message());
    const bool link = it->is_symlink(ec);
    if (ec) return util::fail(ec.message());
    if (!link) continue;
    fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) return util::fail(ec.message());
    // A relative link target counts from the directory of the link, not from the working
    // directory.
    if (target.is_relative()) target = bin / target;
    fs::path canonical = fs::canonical(target, ec);
    if (ec) return util::fail(ec.message());
    active.push_back(std::move(canonical));
  }
  // A failed increment makes the iterator equal to the end, so the loop just stops. Without this
  // test a half-read directory would pass for a complete list.
  if (ec) return util::fail(ec.message());
  return active;
}

util::Result<std::string> list_process_commands(const fs::path& root,
                                                const platform::ProcessInfo& info) {
  auto processes = info.list_processes();
  if (!processes) return util::fail("failed to inspect active packages: " + processes.error());
  std::string output;
  for (const auto& process : *processes) {
    auto line = info.command_line(process.pid);
    if (!line) return util::fail("failed to inspect active packages: " + line.error());
    if (*line) output += **line + "\n";
  }
  std::string replaced = output;
  // A process started through a linked root shows that spelling. If /home/u/rt leads to /data/rt,
  // the second copy turns /home/u/rt/x into /data/rt/x, the form command_uses_package looks for.
  replace_all(replaced, display_path(root), run_record::normalized_path_text(root));
  return output + "\n" + replaced;
}

bool command_uses_package(const fs::path& package_dir, const std::vector<fs::path>& active,
                          std::string_view commands) {
  // The closing slash keeps version 1.2 from matching a path under 1.20, and lets a bin link to a
  // file inside the package count as use.
  const std::string needle = run_record::normalized_path_text(package_dir) + "/";
  for (const auto& path : active) {
    if (run_record::same_package_dir(path, package_dir)) return true;
    if (run_record::normalized_path_text(path).find(needle) != std::string::npos) return true;
  }
  return commands.find(needle) != std::string_view::npos;
}

util::Result<void> retire_package_dir(const fs::path& root, std::string_view name,
                                      const fs::path& package_dir) {
  const fs::path staging = registry::staging_dir(root);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return util::fail(ec.message());
  TRY(ensure_plain_directory(registry::workbenches_dir(root)));
  TRY(ensure_plain_directory(staging));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (ns < 0) return util::fail("system clock is before the Unix epoch");
  const fs::path gc = staging / ("gc-" + std::string(name) + "-" + std::to_string(ns));
  // mkdir fails on an existing name, so the directory is new; create_directories would accept one
  // that is already there.
  if (::mkdir(gc.c_str(), 0777) != 0)
    return util::fail(std::error_code(errno, std::generic_category()).message());
  // The rename takes the package out of the packages tree in one step, so a deletion that stops
  // halfway leaves no half-deleted package there. The remains in staging have a name the stale
  // cleanup accepts.
  fs::rename(package_dir, gc / "package", ec);
  if (ec) {
    remove_workbench_dir(gc);
    return util::fail(ec.message());
  }
  remove_workbench_dir(gc);
  return {};
}

// "gc-demo-17" passes: 17 is a number and "gc-demo" still holds a dash. "gc-17" fails, since "gc"
// has none.
bool is_stale_staging_name(std::string_view name) {
  const auto last = name.rfind('-');
  if (last == std::string_view::npos) return false;
  if (name.substr(0, last).find('-') == std::string_view::npos) return false;
  return is_u128_decimal(name.substr(last + 1));
}

void cleanup_stale_staging(const fs::path& root, std::chrono::system_clock::time_point now) {
  const fs::path staging = registry::staging_dir(root);
  std::error_code ec;
  (void)fs::status(staging, ec);
  if (ec) return;
  auto skip = [](const std::string& error) {
    logger()->warn("skipping Workbench staging cleanup: {}", error);
  };
  for (const auto& dir : {registry::workbenches_dir(root), staging}) {
    if (auto plain = ensure_plain_directory(dir); !plain) return skip(plain.error());
  }
  fs::directory_iterator it(staging, ec);
  if (ec) return skip(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return skip(ec.message());
    const auto type = it->symlink_status(ec).type();
    if (ec) return skip(ec.message());
    if (type != fs::file_type::directory) continue;
    if (!is_stale_staging_name(display_path(it->path().filename()))) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      return skip(std::error_code(errno, std::generic_category()).message());
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // The modification time above is in whole seconds, so now is cut to them as well. An entry
    // modified at 1000 goes from 87400 on, when the difference reaches 86400.
    const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
    if (modified > now_s) continue;
    if (now_s - modified >= kStaleAge) remove_workbench_dir(it->path());
  }
  if (ec) skip(ec.message());
}

util::Result<void> UncommittedPackage::retire() const {
  const fs::path expected = TRY(package_root_for(root_, workbench_id_));
  TRY(ensure_plain_directory(package_dir_));
  std::error_code ec;
  const fs::path canonical = fs::canonical(package_dir_, ec);
  if (ec) return util::fail(ec.message());
  // The package must be a direct child of the expected directory; a deeper path or that directory
  // itself is refused.
  if (canonical.parent_path() != expected)
    return util::fail("uncommitted package is outside its expected directory");
  const auto active = TRY(collect_active_packages(root_, workbench_id_));
  const auto commands = TRY(list_process_commands(root_, *info_));
  // Use is success, not an error: the directory stays and nothing is logged.
  if (command_uses_package(package_dir_, active, commands)) return {};
  return retire_package_dir(root_, workbench_id_, package_dir_);
}

// A destructor cannot return the error, so it ends in the log. info_ is a plain pointer, so the
// ProcessInfo must outlive this object.
UncommittedPackage::~UncommittedPackage() {
  if (committed_) return;
  if (auto retired = retire(); !retired)
    logger()->warn("leaving uncommitted Workbench package {}: {}", display_path(package_dir_),
                   retired.error());
}

}  // namespace workbench::retention
