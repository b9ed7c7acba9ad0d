/*
 * Decodes base64 payloads and stores them in a fresh folder inside a workspace, either as one file
 * or as a tree. Both stage functions check what they can before touching the disk, create the
 * folder through prepare_attachment_staging_dir, and put a StagingGuard on it. They then write by
 * descriptor and set the guard's keep flag as the last step before building the answer. Any
 * earlier return therefore removes everything written so far. Display names are rewritten until
 * they are acceptable, whereas paths inside a folder are refused if they break a rule.
 */
#include "workspace/chat_attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/base64.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/json_strict.h"
#include "util/random.h"
#include "util/unicode_text.h"
#include "util/user_file.h"
#include "util/utf8_text.h"
#include "workspace/artifacts.h"

namespace workspace::chat_attachments {

namespace {

namespace ut = util::unicode_text;

// With the "input-" prefix and an extension of a dot and 32 bytes, a name reaches at most 6 + 200
// + 33 = 239 bytes, under the usual 255-byte limit for one component.
constexpr std::size_t kMaxStem = 200;
constexpr std::size_t kMaxExtension = 32;
// Counts the whole relative path in bytes, slashes included.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxSegments = 32;
// Bounds the search for a free folder name; only name collisions are retried.
constexpr int kMaxAttempts = 65536;

std::string os_error(int error) { return util::user_file::os_error_text(error); }

util::Result<std::string> random_chars(std::size_t n) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = TRY(util::random_bytes_checked(n));
  std::string out;
  // The divisor must equal the alphabet's length, 26 + 26 + 10. A byte of 200 gives index 14, the
  // letter "o".
  for (std::uint8_t b : bytes) out += kAlphabet[b % 62];
  return out;
}

// Returns a descriptor the caller must own, or -1. O_NOFOLLOW makes a link at `name` fail instead
// of being entered.
int open_dir_at(int parent, const char* name) {
  auto fd = util::open_file_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd ? fd->release() : -1;
}

// Removes `name` below `parent` and everything in it, never following a link.
void remove_tree_at(int parent, const std::string& name) {
  int fd = open_dir_at(parent, name.c_str());
  if (fd >= 0) {
    if (auto dir = util::DirStream::adopt(util::Fd(fd))) {
      // Names are copied first because the entry buffer may be reused by the next read, and
      // deleting while listing can make a directory scan skip entries.
      std::vector<std::string> entries;
      while (dirent* d = dir->next()) {
        // Without this test the recursion would enter the folder itself and its parent.
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
          entries.emplace_back(d->d_name);
      }
      // Unlinking is tried first and works for files and links; a directory makes it fail and is
      // then handled by recursion. Errors are not reported, so removal is best effort.
      for (const auto& entry : entries)
        if (::unlinkat(dir->fd(), entry.c_str(), 0) != 0) remove_tree_at(dir->fd(), entry);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(parent, name.c_str(), 0);
  }
}

// Removes the staging folder unless the call kept it.
struct StagingGuard {
  // Held by reference, so the StagingDir must be declared before the guard and thus be destroyed
  // after it, as both callers do.
  StagingDir& dir;
  bool keep = false;
  ~StagingGuard() {
    if (!keep) {
      dir.fd.reset();
      // Goes through the workspace descriptor, which must still be open here.
      remove_tree_at(dir.workspace.get(), dir.name);
    }
  }
};

// Creates the file `name` in `dir_fd` and writes all bytes; errno on failure (a failing close
// is a failed write).
int write_new_file_at(int dir_fd, const std::string& name, const std::string& bytes) {
  // O_EXCL turns an existing name into EEXIST instead of overwriting it. Mode 0666 is narrowed by
  // the process umask.
  auto opened = util::open_file_at(dir_fd, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!opened) return opened.error();
  util::Fd fd = std::move(*opened);
  if (auto written = util::write_all(fd.get(), bytes); !written) return written.error();
  // Closed by hand because some file systems report a write error only at close, and a destructor
  // could not return it.
  if (fd.close() != 0) return errno;
  return 0;
}

// Checks for the names Windows reserves for devices, which stay reserved with an extension:
// "nul.tar.gz" is cut at its first dot to "nul" and matches.
bool reserved_device_name(std::string_view segment) {
  const auto dot = segment.find('.');
  std::string base(segment.substr(0, dot));
  // Trailing Unicode white space is not part of the device name.
  while (!base.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character, so a
    // multi-byte space is decoded whole.
    std::size_t start = base.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(base[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = util::utf8_text::decode(base, start);
    if (!util::utf8_text::is_space(cp)) break;
    base.resize(start);
  }
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* name : {"CON", "PRN", "AUX", "NUL"})
    if (base == name) return true;
  for (const char* prefix : {"COM", "LPT"}) {
    if (!base.starts_with(prefix)) continue;
    const std::string rest = base.substr(3);
    // COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" do not.
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // The superscript digits one, two and three, in UTF-8, count as port numbers too.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

bool valid_segment(std::string_view segment) {
  // An empty segment comes from a leading, trailing or doubled slash. The final-dot rule also
  // refuses "." and "..", so an accepted path cannot climb upwards.
  if (segment.empty() || segment.back() == '.' || segment.back() == ' ') return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    // Zero has to be caught by the range test first, since strchr would also match the terminator
    // of its list.
    if (c < 0x20 || c == 0x7F || std::strchr("\"*:<>?\\|", static_cast<char>(c)) != nullptr)
      return false;
    // C2 80 to C2 9F encode the control characters U+0080 to U+009F. C2 85 is refused, while C2 A0
    // passes.
    if (c == 0xC2 && i + 1 < segment.size() && static_cast<unsigned char>(segment[i + 1]) <= 0x9F)
      return false;
  }
  return !reserved_device_name(segment);
}

// The string is used as a byte buffer and may contain zero bytes.
util::Result<std::string> decode(const std::string& base64) {
  auto bytes = util::base64_decode(base64);
  if (!bytes) return util::fail("Invalid attachment encoding");
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

util::Result<StagingDir> prepare_attachment_staging_dir(const std::string& directory) {
  if (!directory.starts_with('/')) return util::fail("Workspace must be an absolute directory");
  auto canonical = artifacts::canonicalize(directory);
  if (!canonical) return util::fail("Workspace is unavailable");
  struct stat info {};
  // The root is refused even when reached through a link, because the canonical path is what is
  // compared.
  if (::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || *canonical == "/")
    return util::fail("Workspace must be a folder below the filesystem root");
  StagingDir dir;
  // Later steps work relative to this descriptor, so renaming the workspace meanwhile does not
  // redirect them.
  dir.workspace = util::Fd(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.workspace)
    return util::fail("Could not prepare workspace attachment: " + os_error(errno));
  for (int attempt = 0;; ++attempt) {
    auto tag = random_chars(6);
    if (!tag) return util::fail("Could not prepare workspace attachment: " + tag.error());
    dir.name = ".zorvek-attachment-" + *tag;
    // Creating the folder is itself the test for a free name, leaving no gap between checking and
    // creating. EEXIST leads to a new tag; any other error ends the search.
    if (::mkdirat(dir.workspace.get(), dir.name.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt + 1 >= kMaxAttempts)
      return util::fail("Could not prepare workspace attachment: " + os_error(errno));
  }
  dir.fd = util::Fd(open_dir_at(dir.workspace.get(), dir.name.c_str()));
  if (!dir.fd) {
    // Saved before the cleanup, whose own system calls may overwrite errno. No guard exists yet,
    // so the new folder is removed here.
    const int error = errno;
    remove_tree_at(dir.workspace.get(), dir.name);
    return util::fail("Could not prepare workspace attachment: " + os_error(error));
  }
  dir.path = *canonical + "/" + dir.name;
  return dir;
}

// "../a?b.pdf" maps to ".._a_b.pdf", is trimmed to "_a_b.pdf" and returns as "input-_a_b.pdf".
// Slashes become "_", so the result is a single path component.
std::string staged_file_name(const std::string& raw) {
  const std::string name = util::utf8_text::lossy(raw);
  std::string mapped;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = util::utf8_text::decode(name, i);
    if (ut::is_alphanumeric(static_cast<std::int32_t>(cp)) || cp == ' ' || cp == '-' || cp == '.' ||
        cp == '_')
      mapped.append(name, i, len);
    else
      mapped += '_';
    i += len;
  }
  const auto first = mapped.find_first_not_of(". ");
  // A name made up of dots and spaces becomes empty, which leaves just "input-".
  mapped = first == std::string::npos
               ? ""
               : mapped.substr(first, mapped.find_last_not_of(". ") - first + 1);
  std::string stem = mapped, extension;
  // The extension keeps its dot. If more than 32 bytes follow the last dot, the whole name is
  // treated as stem.
  if (const auto dot = mapped.rfind('.');
      dot != std::string::npos && mapped.size() - dot - 1 <= kMaxExtension) {
    stem = mapped.substr(0, dot);
    extension = mapped.substr(dot);
  }
  if (stem.size() > kMaxStem) {
    // If byte 200 lies inside a character, the cut moves back to that character's first byte: a
    // two-byte character at 199 and 200 is dropped whole, leaving 199 bytes.
    std::size_t cut = kMaxStem;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return "input-" + stem + extension;
}

util::Result<FolderFile> folder_file_from_json(const RecordJson& value) {
  auto string_of = [](const RecordJson& v) -> util::Result<std::string> {
    if (!v.is_string())
      return util::fail("invalid type: " + util::describe_type(v) + ", expected a string");
    return v.get<std::string>();
  };
  // The positional form is [path, base64], and any other length is an error.
  if (value.is_array()) {
    if (value.size() != 2)
      return util::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct FolderFile with 2 elements");
    FolderFile file;
    file.path = TRY(string_of(value[0]));
    file.base64 = TRY(string_of(value[1]));
    return file;
  }
  util::ObjectReader reader(value, "struct FolderFile");
  TRY(reader.require_object());
  FolderFile file;
  file.path = TRY(reader.string("path"));
  file.base64 = TRY(reader.string("base64"));
  return file;
}

util::Result<std::vector<FolderFile>> folder_files_from_json(const RecordJson& value) {
  if (!value.is_array())
    return util::fail("invalid type: " + util::describe_type(value) + ", expected a sequence");
  std::vector<FolderFile> files;
  files.reserve(value.size());
  // The first bad record fails the whole list.
  for (const auto& entry : value) files.push_back(TRY(folder_file_from_json(entry)));
  return files;
}

bool is_valid_folder_path(const std::string& path) {
  if (path.size() > kMaxPathBytes) return false;
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    // Without a further slash the length is npos, which takes the remainder. An empty path yields
    // one empty segment and is refused by valid_segment.
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() > kMaxSegments) return false;
  for (auto segment : segments)
    if (!valid_segment(segment)) return false;
  return true;
}

util::Result<Json> stage_attachment(const std::string& directory, const std::string& name,
                                    const std::string& base64) {
  // The encoded length is checked first, so an oversized payload is refused without being decoded.
  if (base64.empty() || base64.size() > kMaxBase64)
    return util::fail("Attachment is empty or exceeds 20 MiB");
  const std::string bytes = TRY(decode(base64));
  // Needed as well as the first check: 27962028 characters without padding decode to 20971521
  // bytes, one over the limit.
  if (bytes.empty() || bytes.size() > kMaxBytes)
    return util::fail("Attachment is empty or exceeds 20 MiB");
  // Follows the payload checks, so refusing a bad attachment creates nothing on disk.
  StagingDir dir = TRY(prepare_attachment_staging_dir(directory));
  StagingGuard guard{dir};
  const std::string file_name = staged_file_name(name);
  if (int error = write_new_file_at(dir.fd.get(), file_name, bytes))
    return util::fail("Could not save workspace attachment: " + os_error(error));
  guard.keep = true;
  Json out = Json::object();
  out["path"] = util::utf8_text::lossy(dir.name) + "/" + file_name;
  // Hashes the decoded bytes in memory; the file is not read back.
  out["sha256"] = util::hex_encode_lower(util::sha256(bytes));
  return out;
}

util::Result<std::string> stage_folder(const std::string& directory, const std::string& name,
                                       const std::vector<FolderFile>& files) {
  if (files.empty() || files.size() > kMaxFolderFiles)
    return util::fail("A folder must contain between 1 and 1000 files");
  std::size_t text = 0;
  for (const auto& f : files) text += f.base64.size();
  // Each file's encoding is rounded up to a multiple of four, hence four spare characters per
  // file. This is a rough bound before decoding; the exact one is on the decoded total in the
  // loop.
  if (text > kMaxBase64 + 4 * files.size()) return util::fail("Folder exceeds 20 MiB");
  StagingDir dir = TRY(prepare_attachment_staging_dir(directory));
  StagingGuard guard{dir};
  const std::string root = staged_file_name(name);
  auto save_failed = [](int error) {
    return util::fail("Could not save workspace folder: " + os_error(error));
  };
  std::size_t total = 0;
  for (const auto& file : files) {
    // Checked file by file, so an invalid path may turn up after others were written; the guard
    // then removes those too.
    if (!is_valid_folder_path(file.path)) return util::fail("Invalid folder file path");
    const std::string bytes = TRY(decode(file.base64));
    total += bytes.size();
    if (total > kMaxBytes) return util::fail("Folder exceeds 20 MiB");
    // Walk down from the staging folder, one descriptor at a time, creating what is missing.
    std::vector<std::string> parts = {root};
    std::string_view rest = file.path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      parts.emplace_back(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    // A duplicate is walked downwards, so dir.fd stays at the staging folder for the next file.
    util::Fd current(::dup(dir.fd.get()));
    if (!current) return save_failed(errno);
    for (const auto& part : parts) {
      // EEXIST is expected when files share folders. If the existing entry is a file or a link,
      // opening it as a directory fails next.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return save_failed(errno);
      util::Fd next(open_dir_at(current.get(), part.c_str()));
      if (!next) return save_failed(errno);
      current = std::move(next);
    }
    // Listing the same path twice fails here with EEXIST and discards the whole folder.
    if (int error = write_new_file_at(current.get(), std::string(rest), bytes))
      return save_failed(error);
  }
  guard.keep = true;
  return util::utf8_text::lossy(dir.name) + "/" + root;
}

}  // namespace workspace::chat_attachments
