#include "workspace/workspace_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "util/fd.h"
#include "util/unicode_text.h"
#include "util/utf8_text.h"
#include "workspace/artifacts.h"

namespace workspace::workspace_search {

namespace {

namespace ut = util::unicode_text;

struct Entry {
  std::string name;
  unsigned char type;  // DT_* from the listing, resolved with fstatat when unknown
};

// One directory being walked: its entries (read in full when it was opened, so its
// descriptor can be given up while deeper directories are walked), the next one to visit,
// and its descriptor while it is held.
struct Frame {
  std::string relative;  // "" for the workspace folder
  std::string name;
  std::vector<Entry> entries;
  std::size_t next = 0;
  util::Fd fd;
};

int open_dir_at(int parent, const char* name) {
  auto fd = util::open_file_at(parent, name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  return fd ? fd->release() : -1;
}

// Lists at most `budget` entries of the open directory `fd`, without "." and "..".
// The descriptor stays with the caller.
std::vector<Entry> list_entries(int fd, std::size_t budget) {
  std::vector<Entry> entries;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return entries;
  auto dir = util::DirStream::adopt(util::Fd(copy));
  if (!dir) return entries;
  while (entries.size() < budget) {
    dirent* d = dir->next();
    if (!d) break;
    if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0)))
      continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(info.st_mode))
          type = DT_DIR;
        else if (S_ISREG(info.st_mode))
          type = DT_REG;
        else if (S_ISLNK(info.st_mode))
          type = DT_LNK;
      }
    }
    entries.push_back({d->d_name, type});
  }
  return entries;
}

class Walk {
 public:
  Walk(std::string needle, const Limits& limits) : needle_(std::move(needle)), limits_(limits) {}

  std::vector<std::string> run(const std::string& root) {
    util::Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    visited_ = 1;  // the workspace folder itself
    if (!root_fd) return {};
    root_fd_ = std::move(root_fd);
    Frame top;
    top.entries = list_entries(root_fd_.get(), budget());
    stack_.push_back(std::move(top));
    while (!stack_.empty() && visited_ < limits_.max_entries &&
           results_.size() < limits_.max_results) {
      Frame& frame = stack_.back();
      if (frame.next == frame.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const Entry entry = frame.entries[frame.next++];
      ++visited_;
      if (entry.name.front() == '.') continue;
      const std::string relative =
          frame.relative.empty() ? entry.name : frame.relative + "/" + entry.name;
      if (entry.type == DT_DIR) {
        if (entry.name == "node_modules") continue;
        descend(relative, entry.name);
      } else if (entry.type == DT_REG) {
        consider(relative);
      }
    }
    return std::move(results_);
  }

 private:
  std::size_t budget() const {
    return limits_.max_entries > visited_ ? limits_.max_entries - visited_ : 0;
  }

  // The descriptor of the frame at `index`, reopened name by name from the nearest held
  // ancestor when it was given up.
  int frame_fd(std::size_t index) {
    if (index == 0) return root_fd_.get();
    Frame& frame = stack_[index];
    if (!frame.fd) {
      int parent = frame_fd(index - 1);
      if (parent < 0) return -1;
      frame.fd = util::Fd(open_dir_at(parent, frame.name.c_str()));
      ++held_;
      release_ancestors(index);
    }
    return frame.fd.get();
  }

  // Gives up the descriptors of the oldest frames, but never the workspace's or those below `keep`.
  void release_ancestors(std::size_t keep) {
    for (std::size_t i = 1; i < keep && held_ > limits_.max_open_dirs; ++i) {
      if (stack_[i].fd) {
        stack_[i].fd.reset();
        --held_;
      }
    }
  }

  void descend(const std::string& relative, const std::string& name) {
    const int parent = frame_fd(stack_.size() - 1);
    if (parent < 0) {
      ++visited_;  // the unreadable directory's error
      return;
    }
    util::Fd fd(open_dir_at(parent, name.c_str()));
    if (!fd) {
      ++visited_;
      return;
    }
    Frame frame;
    frame.relative = relative;
    frame.name = name;
    frame.entries = list_entries(fd.get(), budget());
    frame.fd = std::move(fd);
    ++held_;
    stack_.push_back(std::move(frame));
    release_ancestors(stack_.size() - 1);
    // A directory with nothing left to descend into needs no descriptor.
    trim_leaf();
  }

  void trim_leaf() {
    Frame& top = stack_.back();
    bool has_dirs = false;
    for (std::size_t i = top.next; i < top.entries.size() && !has_dirs; ++i)
      has_dirs = top.entries[i].type == DT_DIR;
    if (!has_dirs && top.fd) {
      top.fd.reset();
      --held_;
    }
  }

  void consider(const std::string& relative) {
    if (!util::utf8_text::is_valid(relative)) return;
    if (ut::lower(relative).find(needle_) == std::string::npos) return;
    results_.push_back(relative);
  }

  std::string needle_;
  Limits limits_;
  util::Fd root_fd_;
  std::vector<Frame> stack_;
  std::vector<std::string> results_;
  std::size_t visited_ = 0;
  std::size_t held_ = 0;
};

}  // namespace

util::Result<std::vector<std::string>> find_files(const std::string& directory,
                                                  const std::string& query, const Limits& limits) {
  const std::string needle = ut::lower(util::utf8_text::lossy(util::utf8_text::trim(query)));
  if (needle.empty()) return std::vector<std::string>{};
  if (!artifacts::is_local_absolute_path(directory))
    return util::fail("Workspace must be a local absolute directory");
  auto root = artifacts::canonicalize(directory);
  if (!root) return util::fail("Workspace is unavailable");
  struct stat info {};
  if (::stat(root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || *root == "/")
    return util::fail("Workspace must be a folder below the filesystem root");
  const std::string name = root->substr(root->rfind('/') + 1);
  if (name.front() == '.' || name == "node_modules") return std::vector<std::string>{};
  auto results = Walk(needle, limits).run(*root);
  std::sort(results.begin(), results.end());
  return results;
}

}  // namespace workspace::workspace_search
