/*
 * Looks up a file's icon in stages that hop between threads. The blocking pool resolves the path
 * into a key, the cache is asked, the pool reads which icon the file names, the main thread
 * locates its image, and the pool draws it into a data URL that is cached and returned. An
 * IconSlot carries the main thread's answer back to the waiting coroutine. The cache is shared by
 * concurrent lookups, so its lock is taken briefly at the start and the end and never held across
 * a suspension.
 */
#include "workspace/desktop_file_icons.h"

#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <mutex>

#include "util/base64.h"
#include "workspace/artifacts.h"

namespace workspace::desktop_file_icons {

namespace {

constexpr std::size_t kMaxPng = 256 * 1024;

// Where the main thread's answer (the icon's image) meets its waiter. Owned by both: an answer
// that comes after the waiter gave up is written here, never into freed memory. The timer lives on
// a strand, so the wake-up and the wait never race.
struct IconSlot {
  // The timer is built from the strand, so the strand must stay declared before it: members are
  // initialised in declaration order.
  explicit IconSlot(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::mutex mutex;
  // Tells "answered, but no image" from "not answered yet"; image is empty in both cases.
  bool done = false;
  std::optional<std::string> image;
};

void deliver(const std::shared_ptr<IconSlot>& slot, std::optional<std::string> image) {
  {
    std::lock_guard lock(slot->mutex);
    slot->done = true;
    slot->image = std::move(image);
  }
  // Posted because the timer may only be touched on its strand. The flag is already set by now, so
  // a waiter that starts late sees it and never sleeps, while one already waiting is woken by the
  // cancel.
  asio::post(slot->strand, [slot] { slot->timer.cancel(); });
}

// Runs on the slot's strand: none when the answer did not arrive in time.
framework::Task<std::optional<std::optional<std::string>>> wait_for_icon(
    std::shared_ptr<IconSlot> slot, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(slot->mutex);
    // The outer optional says that an answer came, the inner one whether it holds an image.
    if (slot->done) co_return slot->image;
  }
  slot->timer.expires_after(timeout);
  asio::error_code ignored;
  // A cancelled wait completes with an error, which would otherwise be thrown. Why the wait ended
  // is not examined: the flag is read again below, so an answer landing right at the deadline
  // still counts.
  co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(slot->mutex);
  if (slot->done) co_return slot->image;
  co_return std::nullopt;
}

Json as_json(const std::optional<std::string>& url) { return url ? Json(*url) : Json(nullptr); }

}  // namespace

std::optional<std::optional<std::string>> IconCache::get(const IconKey& key, Instant now) const {
  // The modification time is not part of the map key, so a changed file later overwrites its old
  // entry instead of adding a second one.
  auto it = entries_.find({key.path, key.size});
  if (it == entries_.end()) return std::nullopt;
  if (it->second.modified != key.modified) return std::nullopt;
  // The cast drops fractions: an age of 299.9 seconds counts as 299 and hits, 300 seconds misses.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.inserted) >= kLifetime)
    return std::nullopt;
  return it->second.url;
}

void IconCache::put(const IconKey& key, std::optional<std::string> url, Instant now) {
  // Expired entries go first, so they do not cost a live one its place.
  std::erase_if(entries_, [&](const auto& item) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - item.second.inserted) >=
           kLifetime;
  });
  const std::pair<std::string, std::uint32_t> id{key.path, key.size};
  // Overwriting a known key does not grow the map and evicts nothing. A new key at 128 entries
  // removes the oldest, leaving 127 before the insertion.
  if (entries_.size() >= kMaxEntries && !entries_.contains(id)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.inserted < oldest->second.inserted) oldest = it;
    entries_.erase(oldest);
  }
  entries_[id] = Entry{key.modified, std::move(url), now};
}

// Ignores age and modification time, so get may still miss on an entry reported here.
bool IconCache::contains(const std::string& path, std::uint32_t size) const {
  return entries_.contains({path, size});
}

SharedIconCache& process_icon_cache() {
  static SharedIconCache cache;
  return cache;
}

util::Result<std::optional<IconKey>> prepare_icon(const std::string& path,
                                                  std::optional<std::uint64_t> pixels) {
  if (!path.starts_with('/'))
    return util::fail("A local absolute path is required for a system icon");
  auto canonical = artifacts::canonicalize(path);
  // An unresolvable path is a success without a key, which the lookup answers with null and does
  // not cache.
  if (!canonical) return std::optional<IconKey>();
  struct stat info {};
  if (::stat(canonical->c_str(), &info) != 0) return std::optional<IconKey>();
  IconKey key;
  key.path = std::move(*canonical);
  key.modified = std::pair<std::int64_t, long>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  const std::uint64_t asked = pixels.value_or(32);
  // Clamped while still 64 bits wide: 4294967312 becomes 128, whereas narrowing it first would
  // leave 16.
  key.size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(asked, 16, 128));
  return std::optional<IconKey>(std::move(key));
}

std::optional<std::string> png_data_url(const std::string& png) {
  // The upper limit bounds the URL too: 262,144 bytes become 349,528 base64 characters after the
  // prefix.
  if (png.size() < 8 || png.size() > kMaxPng) return std::nullopt;
  if (!png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return std::nullopt;
  return "data:image/png;base64," + util::base64_encode(png);
}

framework::Task<util::Result<Json>> lookup_file_icon(IconLookup lookup, std::string path,
                                                     std::optional<std::uint64_t> pixels) {
  auto prepare_job =
      lookup.runtime->blocking([path, pixels] { return prepare_icon(path, pixels); });
  auto prepared = co_await std::move(prepare_job);
  if (!prepared) co_return util::fail(prepared.error());
  auto key = CO_TRY(std::move(*prepared));
  if (!key) co_return Json(nullptr);

  {
    // The block ends the lock before the next co_await. Two lookups of the same key may therefore
    // both miss and both draw; the later put wins.
    auto guard = lookup.cache->mutex.lock();
    if (guard.was_poisoned()) co_return util::fail("Icon cache unavailable");
    if (auto hit = lookup.cache->cache.get(*key, lookup.now())) co_return as_json(*hit);
  }

  // Reading the file (a .desktop entry names its own icon) and decoding the image happen on
  // the blocking pool; the main thread only asks the icon theme which image that is.
  auto renderer = lookup.renderer;
  auto icon_job =
      lookup.runtime->blocking([renderer, p = key->path] { return renderer->icon_of(p); });
  auto icon = co_await std::move(icon_job);
  if (!icon) co_return util::fail(icon.error());

  std::optional<std::string> url;
  if (*icon) {
    // Shared with the closure, since the main thread may run it after this lookup has timed out
    // and returned.
    auto slot = std::make_shared<IconSlot>(lookup.runtime->io());
    const bool queued = lookup.run_on_main([slot, renderer, i = **icon, size = key->size] {
      deliver(slot, renderer->locate(i, size));
    });
    if (!queued) co_return util::fail("The main thread is not accepting work");

    // Spawned on the slot's strand so that the wait and the posted cancel run one after the other.
    auto wait_job =
        asio::co_spawn(slot->strand, wait_for_icon(slot, lookup.timeout), asio::use_awaitable);
    auto located = co_await std::move(wait_job);
    // Returned without caching, so the next request tries again; a located answer without an image
    // is cached as null instead.
    if (!located) co_return util::fail("System icon lookup timed out");

    if (*located) {
      auto draw_job = lookup.runtime->blocking(
          [renderer, image = **located, size = key->size]() -> std::optional<std::string> {
            auto png = renderer->draw(image, size);
            if (!png) return std::nullopt;
            return png_data_url(*png);
          });
      auto drawn = co_await std::move(draw_job);
      if (!drawn) co_return util::fail(drawn.error());
      url = std::move(*drawn);
    }
  }

  {
    auto guard = lookup.cache->mutex.lock();
    if (guard.was_poisoned()) co_return util::fail("Icon cache unavailable");
    // Failed jobs returned earlier, so only finished lookups are stored. The key holds the time
    // read before drawing: if the file changed since, the next lookup sees a newer time and
    // misses.
    lookup.cache->cache.put(*key, url, lookup.now());
  }
  co_return as_json(url);
}

}  // namespace workspace::desktop_file_icons
