/*
 * Writes meeting minutes into a folder under a name that is free at that moment, and tests whether
 * a folder takes new files. An export picks its folder, checks folder, size and date, builds the
 * name from the cleaned title, and lets exclusive creation decide whether that name is taken. If
 * writing, syncing or closing then fails, the new file is removed again. Nothing is shared between
 * calls; the file system alone settles races between exports.
 */
#include "workspace/meeting_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "util/fd.h"
#include "util/user_file.h"
#include "util/utf8_text.h"

namespace workspace::meeting_export {

namespace {

std::string os_error(int error) { return util::user_file::os_error_text(error); }

// stat follows symbolic links, so a link to a directory passes; a relative path does not.
bool is_directory(const std::string& path) {
  struct stat info {};
  return path.starts_with('/') && util::user_file::names_a_file(path) &&
         ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// O_EXCL tests and creates in one step, so an existing file or link is never opened. The caller
// owns the returned descriptor; on -1 it reads errno, so nothing that changes errno may come in
// between.
int create_new(const std::string& path) {
  auto fd =
      util::open_file(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd ? fd->release() : -1;
}

}  // namespace

std::string sanitize_title(const std::string& raw) {
  const std::string title = util::utf8_text::lossy(raw);
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    const auto lead = static_cast<unsigned char>(title[i]);
    const std::size_t n = util::utf8_text::decode(title, i).second;  // valid: lossy text
    std::string piece = title.substr(i, n);
    // The control characters U+0080 to U+009F are the two bytes C2 80 to C2 9F; the pair becomes a
    // single "_".
    const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(title[i + 1]) <= 0x9F;
    // Zero is excluded because strchr would match it with the terminator of the list.
    const bool reserved =
        n == 1 && lead != 0 && std::strchr("<>:\"/\\|?*", static_cast<char>(lead)) != nullptr;
    if (lead < 0x20 || lead == 0x7F || c1 || reserved) piece = "_";
    // Stops before a character that would not fit, never inside one: at 159 bytes a three-byte
    // character ends the title there.
    if (out.size() + piece.size() > kMaxTitleBytes) break;
    out += piece;
    i += n;
  }
  // Trimmed after the cut, which may itself leave a dot or blank at the end. " a/b. " becomes
  // "a_b".
  const auto first = out.find_first_not_of(". ");
  if (first == std::string::npos) return "meeting";
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  return out;
}

// Checks the shape, not the calendar: 2024-99-99 passes. As the date goes into the file name, this
// also keeps slashes out of it.
bool is_valid_date(const std::string& date) {
  if (date == "undated") return true;
  if (date.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (date[i] != '-') return false;
    } else if (date[i] < '0' || date[i] > '9') {
      return false;
    }
  }
  return true;
}

util::Result<std::string> save_markdown(const std::string& directory, const std::string& title,
                                        const std::string& date, const std::string& markdown) {
  if (!is_directory(directory)) return util::fail("Export directory is unavailable");
  if (markdown.size() > kMaxMarkdown) return util::fail("Meeting minutes exceed export size limit");
  if (!is_valid_date(date)) return util::fail("Invalid meeting date");
  const std::string base = sanitize_title(title) + "-" + date;
  std::string path = join(directory, base + ".md");
  util::Fd fd(create_new(path));
  // Only a taken name moves on to the next number; other errors leave the loop and are reported
  // below. "Sync-2024-05-01.md" is followed by "Sync-2024-05-01 (1).md", and the search ends once
  // " (9999)" is taken too.
  for (int n = 1; !fd && errno == EEXIST; ++n) {
    if (n > kMaxNumber) return util::fail("Too many files with the same meeting name");
    path = join(directory, base + " (" + std::to_string(n) + ").md");
    fd = util::Fd(create_new(path));
  }
  if (!fd) return util::fail("Unable to export meeting minutes: " + os_error(errno));
  // The error comes in as an argument because closing and unlinking may overwrite errno.
  auto fail_write = [&](int error) {
    fd.reset();
    ::unlink(path.c_str());
    return util::fail("Unable to write meeting minutes: " + os_error(error));
  };
  if (auto written = util::write_all(fd.get(), markdown); !written)
    return fail_write(written.error());
  if (::fsync(fd.get()) != 0) return fail_write(errno);
  // Closing is checked as well, since some file systems report a failed write only then.
  if (fd.close() != 0) return fail_write(errno);
  return util::utf8_text::lossy(path);
}

util::Result<std::string> export_minutes_to_directory(
    const std::optional<std::string>& directory,
    const std::function<util::Result<std::string>()>& default_directory, const std::string& title,
    const std::string& date, const std::string& markdown) {
  std::string target;
  if (directory) {
    // A given directory is not created: if it is missing, save_markdown refuses it.
    target = *directory;
  } else {
    target = TRY(default_directory());
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return util::fail(os_error(ec.value()));
  }
  return save_markdown(target, title, date, markdown);
}

util::Result<void> probe_export_directory(const std::string& directory) {
  if (!is_directory(directory)) return util::fail("Export directory is unavailable");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return util::fail("the system clock is before the Unix epoch");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // The process id and the time make a clash unlikely. If one happens, creation fails and the
  // function returns before the unlink, so an existing file is not removed.
  const std::string probe = join(directory, ".zorvek-export-check-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(nanos));
  util::Fd fd(create_new(probe));
  if (!fd) return util::fail(os_error(errno));
  fd.reset();
  if (::unlink(probe.c_str()) != 0) return util::fail(os_error(errno));
  return {};
}

}  // namespace workspace::meeting_export
