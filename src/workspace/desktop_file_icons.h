// System file icons for the page: the canonical path and a size of 16 to 128 pixels make the
// key; icons are found and drawn by the platform renderer and kept in one small process-wide
// cache (128 entries, 300 seconds, dropped when the file's modification time changes; failed
// drawings are cached too). Only the icon theme's lookup runs on the main thread; reading the
// file and decoding the image run on the blocking pool. The wait for the main thread is a timer
// on the runtime; an answer that comes after the wait gave up lands in a shared slot and is
// dropped.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "framework/runtime.h"
#include "platform/file_icons.h"
#include "util/error.h"
#include "util/poison_mutex.h"

namespace workspace::desktop_file_icons {

using Json = nlohmann::ordered_json;
using Instant = std::chrono::steady_clock::time_point;
using MTime = std::optional<std::pair<std::int64_t, long>>;  // seconds, nanoseconds

struct IconKey {
  std::string path;  // canonical
  std::uint32_t size = 32;
  MTime modified;
};

class IconCache {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::chrono::seconds kLifetime{300};
  struct Entry {
    MTime modified;
    std::optional<std::string> url;
    Instant inserted;
  };
  // A hit only for the same modification time, inserted less than 300 whole seconds ago.
  std::optional<std::optional<std::string>> get(const IconKey& key, Instant now) const;
  // Drops expired entries, then the oldest one when full and the key is new.
  void put(const IconKey& key, std::optional<std::string> url, Instant now);
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& path, std::uint32_t size) const;

 private:
  struct Hash {
    std::size_t operator()(const std::pair<std::string, std::uint32_t>& k) const {
      return std::hash<std::string>()(k.first) * 31 + k.second;
    }
  };
  std::unordered_map<std::pair<std::string, std::uint32_t>, Entry, Hash> entries_;
};

// The cache with its lock; a holder that failed marks it unusable for good.
struct SharedIconCache {
  util::PoisonMutex mutex;
  IconCache cache;
};
SharedIconCache& process_icon_cache();

// none: the file cannot be found; error: the path is not absolute.
util::Result<std::optional<IconKey>> prepare_icon(const std::string& path,
                                                  std::optional<std::uint64_t> pixels);
// "data:image/png;base64,..." for 8 to 262,144 bytes that start with the PNG signature.
std::optional<std::string> png_data_url(const std::string& png);

struct IconLookup {
  framework::Runtime* runtime = nullptr;
  // Posts work to the GTK main thread; false when refused.
  std::function<bool(std::function<void()>)> run_on_main;
  std::shared_ptr<platform::FileIconRenderer> renderer;
  SharedIconCache* cache = nullptr;
  std::chrono::milliseconds timeout{5000};
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// The data URL or null; errors are the page's texts.
framework::Task<util::Result<Json>> lookup_file_icon(IconLookup lookup, std::string path,
                                                     std::optional<std::uint64_t> pixels);

}  // namespace workspace::desktop_file_icons
