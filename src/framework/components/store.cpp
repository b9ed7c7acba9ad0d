// The store component. A loaded store is shared by every page that loads the same path; each
// page holds it through a resource id. Changes are written after a short quiet time unless the
// page turned that off, and always on "save".
#include "framework/components/store.h"

#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "framework/components/command_table.h"
#include "framework/components/components.h"
#include "framework/components/resources.h"
#include "framework/log.h"
#include "util/atomic_file.h"

namespace framework::components {

std::expected<std::string, std::string> store_file_path(const std::string& data_dir,
                                                        const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("the store path is empty"));
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("the store path holds a NUL character"));
  if (path.front() == '/')
    return std::unexpected("the store path `" + path +
                           "` must be relative to the application data directory");
  std::string relative;
  std::size_t start = 0;
  // Using "<=" gives the text after the last slash a turn even when it is empty. For "a//./b/" the
  // parts are "a", "", ".", "b" and "", and the result is "a/b". Equal paths thus get one
  // spelling, which matters because the registry finds stores by this text.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // Only a part that is exactly ".." is refused; a name such as "a..b" is an ordinary file name.
    if (part == "..") return std::unexpected("the store path `" + path + "` must not contain `..`");
    if (!part.empty() && part != ".") relative += (relative.empty() ? "" : "/") + part;
    start = end + 1;
  }
  // Reached by paths such as "." or "./", whose parts are all dropped.
  if (relative.empty()) return std::unexpected("the store path `" + path + "` names no file");
  return data_dir + "/" + relative;
}

namespace {

using Ordered = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;

auto logger() { return framework::log::logger("framework::components::store"); }

// One loaded store, shared by all the resource ids that point to it. When both mutexes are needed,
// file_mutex is taken first and mutex second; taking them the other way round could deadlock with
// write_store().
struct Store {
  std::string file;
  std::mutex mutex;  // guards everything below
  Ordered data = Ordered::object();
  Ordered defaults = Ordered::object();
  // Empty means that changes are written only on request.
  std::optional<Millis> auto_save;
  // True from the change that starts a timer until write_store() takes its snapshot; it keeps a
  // second timer from being started.
  bool save_pending = false;
  std::mutex file_mutex;  // writes one at a time, in the order of their snapshots
};

// Loaded stores by file; shared with the tasks that load them.
struct Registry {
  std::mutex mutex;
  // The pointers are weak so that the registry does not keep a store loaded. The resource ids and
  // running tasks own it, and after the last of them lets go the entry is empty until the next
  // load of that file fills it again.
  std::map<std::string, std::weak_ptr<Store>> stores;
};

// Gives a page's resource id its share of the store. Each load adds another of these, so closing
// one id leaves the store in use through the others.
struct StoreResource final : Resource {
  explicit StoreResource(std::shared_ptr<Store> s) : store(std::move(s)) {}
  std::shared_ptr<Store> store;
};

// The file's content over the defaults; a missing file gives the defaults.
std::expected<Ordered, std::string> read_store(const std::string& file, const Ordered& defaults) {
  struct stat st {};
  // lstat does not follow a link, so a dangling link does not pass for a missing file and goes on
  // to the read below. A missing folder on the way also gives ENOENT and therefore the defaults.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return defaults;
    return std::unexpected("cannot read the store " + file + ": " + std::strerror(errno));
  }
  auto text = util::read_file(file, /*nofollow=*/true);
  if (!text) return std::unexpected("cannot read the store " + file + ": " + text.error());
  // The last argument turns exceptions off; a syntax error gives a discarded value instead, which
  // is tested next.
  Ordered parsed = Ordered::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected("the store " + file + " does not hold a JSON object");
  // Only top-level keys are filled in. With defaults {"a": 1, "b": 2} and a file of {"b": null},
  // the result is {"b": null, "a": 1}: a stored null counts as present, and missing keys go behind
  // those of the file.
  for (const auto& [key, value] : defaults.items())
    if (!parsed.contains(key)) parsed[key] = value;
  return parsed;
}

std::expected<void, std::string> write_store(Store& store) {
  // Taken before the snapshot and held until the file is written. If two saves overlap, the second
  // takes its snapshot after the first has finished, so older data cannot replace newer data on
  // disk.
  std::lock_guard file_lock(store.file_mutex);
  std::string text;
  {
    std::lock_guard lock(store.mutex);
    // Cleared under the same lock as the snapshot. A change that comes later finds it false and
    // starts a new timer, so it is not lost when it arrives during the write.
    store.save_pending = false;
    // The replace handler puts a substitute character where a string is not valid UTF-8; the
    // default handler would throw here.
    text = store.data.dump(2, ' ', false, Ordered::error_handler_t::replace);
  }
  // A slash is always found, because store_file_path() joins the folder and the name with one.
  auto slash = store.file.rfind('/');
  if (auto made = util::create_dirs(store.file.substr(0, slash)); !made)
    return std::unexpected("cannot create the folder of " + store.file + ": " + made.error());
  auto written = util::atomic_write(store.file, text);
  if (!written)
    return std::unexpected("cannot write the store " + store.file + ": " + written.error());
  return {};
}

// Turns the "autoSave" argument into a delay: absent or true gives 100 ms, false gives no
// automatic saving, and a whole number from 0 to 3,600,000 is taken as milliseconds. Zero still
// saves by timer, just without a wait. An unsigned value too large for 64 signed bits turns
// negative in the conversion and fails the lower bound.
std::expected<std::optional<Millis>, std::string> read_auto_save(const Args& args) {
  const Json* v = args.find("autoSave");
  if (!v) return Millis(100);
  if (v->is_boolean()) return v->get<bool>() ? std::optional<Millis>(Millis(100)) : std::nullopt;
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 3'600'000)
    return Millis(v->get<std::int64_t>());
  return std::unexpected(args.error("autoSave", "expected a boolean or a number of milliseconds"));
}

class StoreComponent final : public TableComponent {
 public:
  StoreComponent() : TableComponent("store") {
    on_async("load", [this](AppHandle& app, Invoke& call, const Args& args, const CommandScopes&) {
      load(app, call, args);
    });
    on("get_store", [this](AppHandle& app, const Invoke& call, const Args& args) -> Result {
      auto file = file_of(app, args);
      if (!file) return std::unexpected(file.error());
      // Does not touch the disk: a store that no page holds any more gives null, even if its file
      // exists. A hit gives the caller a new resource id of its own.
      auto store = loaded(*file);
      if (!store) return nullptr;
      return resource_table(app).add(call.webview_label, std::make_shared<StoreResource>(store));
    });
    reader("get", [](const Ordered& data, const Args& args) -> Result {
      auto key = args.string("key");
      if (!key) return std::unexpected(key.error());
      auto it = data.find(*key);
      return it == data.end() ? Json(nullptr) : Json(*it);
    });
    reader("has", [](const Ordered& data, const Args& args) -> Result {
      auto key = args.string("key");
      if (!key) return std::unexpected(key.error());
      return data.contains(*key);
    });
    reader("keys", [](const Ordered& data, const Args&) -> Result {
      Json out = Json::array();
      for (const auto& [k, v] : data.items()) out.push_back(k);
      return out;
    });
    reader("values", [](const Ordered& data, const Args&) -> Result {
      Json out = Json::array();
      for (const auto& [k, v] : data.items()) out.push_back(Json(v));
      return out;
    });
    reader("entries", [](const Ordered& data, const Args&) -> Result {
      Json out = Json::array();
      for (const auto& [k, v] : data.items()) out.push_back(Json::array({k, Json(v)}));
      return out;
    });
    reader("length", [](const Ordered& data, const Args&) -> Result { return data.size(); });
    writer("set", [](Store& s, const Args& args) -> Result {
      auto key = args.string("key");
      if (!key) return std::unexpected(key.error());
      const Json* value = args.find("value");
      // A missing value is stored as null, so the key exists afterwards and "has" answers true.
      s.data[*key] = value ? Ordered(*value) : Ordered(nullptr);
      return nullptr;
    });
    writer("delete", [](Store& s, const Args& args) -> Result {
      auto key = args.string("key");
      if (!key) return std::unexpected(key.error());
      // The answer tells whether the key was there. Either answer is a success, so a save is
      // scheduled even when nothing was removed.
      return s.data.erase(*key) > 0;
    });
    writer("clear", [](Store& s, const Args&) -> Result {
      s.data = Ordered::object();
      return nullptr;
    });
    writer("reset", [](Store& s, const Args&) -> Result {
      // Goes back to the defaults given by the load that created the store, not to the content of
      // the file.
      s.data = s.defaults;
      return nullptr;
    });
    on_async("reload", [](AppHandle& app, Invoke& call, const Args& args, const CommandScopes&) {
      auto store = store_of(app, call, args);
      if (!store) return call.responder.reject(store.error());
      answer_blocking(app, call.responder, [store = *store]() -> Result {
        Ordered defaults;
        {
          // The defaults are copied so that the file can be read without the lock, and other
          // commands on this store do not wait for the disk.
          std::lock_guard lock(store->mutex);
          defaults = store->defaults;
        }
        auto data = read_store(store->file, defaults);
        if (!data) return std::unexpected(data.error());
        std::lock_guard lock(store->mutex);
        // The new content replaces the whole object in memory, changes that were not yet saved
        // included. A failed read returns earlier and leaves the data as it was.
        store->data = std::move(*data);
        return nullptr;
      });
    });
    on_async("save", [](AppHandle& app, Invoke& call, const Args& args, const CommandScopes&) {
      auto store = store_of(app, call, args);
      if (!store) return call.responder.reject(store.error());
      answer_blocking(app, call.responder, [store = *store]() -> Result {
        auto written = write_store(*store);
        if (!written) return std::unexpected(written.error());
        return nullptr;
      });
    });
  }

  // Writes what is still waiting for its quiet time.
  ~StoreComponent() override {
    std::lock_guard lock(registry_->mutex);
    for (auto& [file, weak] : registry_->stores) {
      auto store = weak.lock();
      if (!store) continue;
      bool pending;
      {
        // This lock must end before write_store() is called, which locks the same non-recursive
        // mutex.
        std::lock_guard store_lock(store->mutex);
        pending = store->save_pending;
      }
      if (!pending) continue;
      // A destructor has no caller to answer, so a failure can only be logged.
      if (auto written = write_store(*store); !written) logger()->warn("{}", written.error());
    }
  }

 private:
  using Read = std::function<Result(const Ordered&, const Args&)>;
  using Write = std::function<Result(Store&, const Args&)>;

  // Registers a command that looks up the page's store and runs the callback under its lock. The
  // callback sees the data as const, and its result is built before the lock goes.
  void reader(std::string command, Read read) {
    on(std::move(command),
       [this, read](AppHandle& app, const Invoke& call, const Args& args) -> Result {
         auto store = store_of(app, call, args);
         if (!store) return std::unexpected(store.error());
         std::lock_guard lock((*store)->mutex);
         return read((*store)->data, args);
       });
  }

  void writer(std::string command, Write write) {
    on(std::move(command),
       [this, write](AppHandle& app, const Invoke& call, const Args& args) -> Result {
         auto store = store_of(app, call, args);
         if (!store) return std::unexpected(store.error());
         Result result;
         {
           // The lock covers only the change itself, because schedule_save() locks the same mutex
           // again.
           std::lock_guard lock((*store)->mutex);
           result = write(**store, args);
         }
         if (result) schedule_save(app, *store);
         return result;
       });
  }

  static std::expected<std::string, std::string> file_of(const AppHandle& app, const Args& args) {
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    return store_file_path(app.paths().app_data_dir, *path);
  }

  // Finds the store behind the "rid" argument. The lookup uses the calling web view's label, so an
  // id handed to another page does not work. An id that belongs to a different kind of resource
  // gives the same error as an unknown one, since the cast in get_as() returns null.
  static std::expected<std::shared_ptr<Store>, std::string> store_of(const AppHandle& app,
                                                                     const Invoke& call,
                                                                     const Args& args) {
    auto rid = args.integer("rid", 0, std::numeric_limits<std::uint32_t>::max());
    if (!rid) return std::unexpected(rid.error());
    auto held = resource_table(app).get_as<StoreResource>(call.webview_label,
                                                          static_cast<std::uint32_t>(*rid));
    if (!held)
      return std::unexpected("resource id " + std::to_string(*rid) + " is not a loaded store");
    return held->store;
  }

  std::shared_ptr<Store> loaded(const std::string& file) {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->stores.find(file);
    // lock() also returns null for an entry whose store is already gone, so callers see one kind
    // of miss.
    return it == registry_->stores.end() ? nullptr : it->second.lock();
  }

  void load(AppHandle& app, Invoke& call, const Args& args) {
    auto file = file_of(app, args);
    if (!file) return call.responder.reject(file.error());
    const Json* defaults = args.find("defaults");
    if (defaults && !defaults->is_object())
      return call.responder.reject(args.error("defaults", "expected an object"));
    auto auto_save = read_auto_save(args);
    if (!auto_save) return call.responder.reject(auto_save.error());
    // A store that is already loaded is shared as it is: the defaults and the autoSave value of
    // this call are checked but otherwise unused.
    if (auto store = loaded(*file)) {
      return call.responder.resolve(
          resource_table(app).add(call.webview_label, std::make_shared<StoreResource>(store)));
    }
    auto fresh = std::make_shared<Store>();
    fresh->file = *file;
    if (defaults) fresh->defaults = Ordered(*defaults);
    fresh->auto_save = *auto_save;
    answer_blocking(app, call.responder,
                    [registry = registry_, app, webview = call.webview_label, fresh]() -> Result {
                      auto data = read_store(fresh->file, fresh->defaults);
                      if (!data) return std::unexpected(data.error());
                      // No lock is needed, since no other thread can reach this store before it
                      // enters the registry.
                      fresh->data = std::move(*data);
                      std::shared_ptr<Store> store;
                      {
                        std::lock_guard lock(registry->mutex);
                        // The registry is asked again because another load of the same file may
                        // have finished during the read. If so, this call drops its own copy and
                        // takes the registered one, so all pages change the same object.
                        auto& slot = registry->stores[fresh->file];
                        store = slot.lock();
                        if (!store) slot = store = fresh;  // a load that finished first wins
                      }
                      return resource_table(app).add(webview,
                                                     std::make_shared<StoreResource>(store));
                    });
  }

  // The first change starts the timer and later ones do not restart it. With 100 ms, changes at 0
  // and 60 ms are written together at about 100 ms, and one at 130 ms, after that write's
  // snapshot, starts a new timer.
  void schedule_save(AppHandle& app, const std::shared_ptr<Store>& store) {
    Millis delay;
    {
      std::lock_guard lock(store->mutex);
      if (!store->auto_save || store->save_pending) return;
      store->save_pending = true;
      delay = *store->auto_save;
    }
    auto& runtime = app.runtime();
    auto timer = std::make_shared<asio::steady_timer>(runtime.io(), delay);
    // The handler holds the timer, whose destruction would cancel the wait, and the store, which
    // therefore stays alive until it is written even if every page closes its id.
    timer->async_wait([timer, store, &runtime](const std::error_code& ec) {
      if (ec) return;
      // The write goes to a blocking worker so that the disk does not hold up the event loop.
      runtime.post_blocking([store] {
        if (auto written = write_store(*store); !written) logger()->warn("{}", written.error());
      });
    });
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace

std::unique_ptr<Component> store() { return std::make_unique<StoreComponent>(); }

}  // namespace framework::components
