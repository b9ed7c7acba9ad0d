/*
 * Checks for, downloads and installs new versions of the desktop shell. A check asks the endpoint
 * for a release and leaves it as the pending update in the shared DesktopUpdater state; a download
 * moves that update out, puts a verified package in the disk cache and moves the update back; an
 * install takes it out too, reads the package from the cache, stops the services and restarts into
 * the new version. The bodies are synchronous functions run as blocking jobs behind coroutine
 * wrappers, and the busy flag admits one of them at a time. Clean-up of installed versions is kept
 * apart from an install by the tree lock.
 */
#include "update/desktop_updater.h"

#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "framework/log.h"
#include "platform/self_exec.h"
#include "platform/update_target.h"
#include "platform/user_dirs.h"
#include "server/desktop_update_services/desktop_update_services.h"
#include "server/zorvek_server/zorvek_server.h"
#include "update/installed_tree.h"
#include "util/utf8_text.h"
#include "util/web_url.h"
#include "workbench/running_sidecars.h"

namespace desktop_updater {
namespace {

namespace upd = framework::components::updater;
using framework::Json;
using Clock = std::chrono::steady_clock;

// The `bodyKind` of a response that gave no release summary and was not a 204: the raw body never
// reaches this code, so the event says so.
constexpr const char* kBodyNotExposed = "not_exposed_by_updater";

// Lines name versions and codes only: never a URL, header or token.
auto logger() { return framework::log::logger("app_lib::desktop_updater"); }

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// `value` with the keys of every object in byte order; values as they are.
OrderedJson with_sorted_keys(const OrderedJson& value) {
  // Arrays keep their order, but the walk goes through them so that objects nested inside are
  // sorted too.
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Sorts pointers to the keys, not copies; they stay valid because `value` is not changed here.
  // The result is then built by inserting in sorted order, which OrderedJson keeps.
  std::vector<const std::string*> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  OrderedJson out = OrderedJson::object();
  for (const auto* key : keys) out[*key] = with_sorted_keys(value.at(*key));
  return out;
}

void send_event(const RecordSink& sink, const char* event, const Json& details) {
  // Diagnostics are optional: without a sink the record is not even built.
  if (!sink) return;
  try {
    OrderedJson record;
    record["event"] = event;
    // The keys of `details` go out sorted, whatever order the caller built them in; text that
    // is not UTF-8 is replaced as the page's delivery would.
    record["details"] = with_sorted_keys(
        OrderedJson::parse(details.dump(-1, ' ', false, Json::error_handler_t::replace)));
    sink(record);
  } catch (...) {
    // A record that cannot be delivered never fails the command.
  }
}

// Releases `busy` on every way out, exceptions included.
struct BusyGuard {
  // Construct this only after take_busy has succeeded. Built on a refused call, it would release
  // the flag that another command still holds.
  std::atomic<bool>& busy;
  ~BusyGuard() { busy.store(false); }
};

bool take_busy(DesktopUpdater& state) {
  bool expected = false;
  // Test and set in one atomic step, so of two commands starting together just one gets true. A
  // refused caller leaves the flag as it was.
  return state.busy.compare_exchange_strong(expected, true);
}

// Puts the pending update back when the body ends by an exception; the normal paths put it
// back themselves, so a poisoned lock can change their answer.
struct PendingReturn {
  // Declare this after the BusyGuard: locals are destroyed in reverse order, so the pending update
  // is back in the state before another command can become busy and look for it.
  DesktopUpdater& state;
  std::optional<PendingDesktopUpdate> held;
  bool armed = true;
  // Takes the pending update out of the state for the caller's use.
  util::Result<void> take() {
    {
      // The lock covers only the exchange. The long work that follows runs without it, and the
      // busy flag keeps other commands from finding the slot empty meanwhile.
      auto guard = state.lock.lock();
      if (guard.was_poisoned()) return util::fail(kPoisoned);
      held = std::exchange(state.pending, std::nullopt);
    }
    // An empty slot means no check has left an update, or an install has already used it up.
    if (!held) return util::fail("update_missing");
    return {};
  }
  // Puts it back now; a poisoned lock is the caller's failure.
  util::Result<void> put_back() {
    // Disarmed before the lock is tried, so the destructor makes no second attempt if the lock
    // turns out to be poisoned. In that case the update is dropped with this object.
    armed = false;
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisoned);
    state.pending = std::move(held);
    return {};
  }
  ~PendingReturn() {
    // Nothing to do after a put_back, after a finished install, or when take() got no update.
    if (!armed || !held) return;
    auto guard = state.lock.lock();
    if (!guard.was_poisoned()) state.pending = std::move(held);
  }
};

// Carries the release summary from the version comparator, which the check calls, to the response
// event. `value` stays empty when the comparator was not called.
struct SummarySlot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<Json> value;
};

util::Result<std::optional<Json>> run_update_check(DesktopUpdater& state, const UpdateEnv& env,
                                                   const std::string& endpoint,
                                                   const std::string& token,
                                                   const std::string& cache_dir,
                                                   const std::string& pubkey,
                                                   const RecordSink& diagnostics) {
  const std::string bearer = "Bearer " + token;
  for (const char ch : bearer) {
    // Control bytes are refused before any request is made; only tab (9) and bytes from 128 up
    // pass beside printable ASCII. A token ending in a newline (10) fails here instead of breaking
    // the header. The cast matters: with a signed char, a byte of 128 or more would be negative
    // and would count as below 8.
    const auto c = static_cast<unsigned char>(ch);
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return util::fail("update_token_invalid");
  }
  // 0 stands for "no response seen"; it becomes a null status in the event and skips the HTTP
  // status test below.
  std::atomic<std::uint16_t> status_slot{0};
  auto parsed = util::web_url::parse(endpoint);
  if (!parsed || !parsed->host || parsed->host->empty())
    return util::fail("update_service_url_invalid");
  SummarySlot summary;

  upd::CheckOptions options;
  options.current_version = env.current_version;
  options.target = env.target;
  options.endpoints = {endpoint};
  options.headers = {{"Authorization", bearer}};
  options.timeout = env.check_timeout;
  // The summary is recorded before the versions are compared, so the response event can show the
  // release even when it is not newer. The lambda holds a reference to the local slot, so
  // `options` must not outlive this call.
  options.version_comparator = [&summary](const std::string& current, const upd::Release& release) {
    {
      std::lock_guard lock(summary.mutex);
      if (!summary.poisoned) summary.value = release_summary(release);
    }
    return is_newer_version(current, release.version);
  };
  // No redirects are followed, so every response comes from the endpoint's host.
  options.on_response = [&status_slot](long status) {
    // A status outside 1 to 65535 is stored as 0, since the 16-bit cast would wrap: 65736 would
    // otherwise turn into 200 and pass as a success.
    status_slot.store(static_cast<std::uint16_t>(status > 0 && status < 65536 ? status : 0));
  };

  // The event carries the endpoint but not the Authorization header, so the token stays out of the
  // diagnostics.
  send_event(diagnostics, "request", Json{{"method", "GET"}, {"url", endpoint}});
  const auto started = Clock::now();
  auto checked = upd::check(options, pubkey);
  const std::uint16_t status = status_slot.load();
  std::optional<Json> body;
  {
    std::lock_guard lock(summary.mutex);
    if (!summary.poisoned) body = summary.value;
  }
  // Two levels: the outer result tells whether the check worked, the inner optional whether it
  // found an update. This is read before the update is moved out of `checked` below.
  const bool available = checked && checked->has_value();
  const char* outcome = !checked        ? "failed"
                        : available     ? "update_available"
                        : status == 204 ? "no_release"
                                        : "up_to_date";
  // Sent before the failure returns below, so a failed check leaves a response record with its
  // status and time as well.
  Json details = {{"status", status == 0 ? Json(nullptr) : Json(status)},
                  {"elapsedMs", elapsed_ms(started)},
                  {"outcome", outcome},
                  {"bodyKind", body            ? "parsed_release_summary"
                               : status == 204 ? "empty"
                                               : kBodyNotExposed},
                  {"body", body ? *body : Json(nullptr)}};
  send_event(diagnostics, "response", std::move(details));

  // An HTTP error wins over the component's own message: a 503 gives "update_check_http_503"
  // however the check ended. Status 0 passes on to the next test, where a network failure keeps
  // its own text.
  if (status != 0 && (status < 200 || status > 299))
    return util::fail("update_check_http_" + std::to_string(status));
  if (!checked) return util::fail(checked.error().message);

  const cache::UpdateCache update_cache(cache_dir, env.max_package_bytes, env.free_space);
  if (available) {
    upd::Update update = std::move(**checked);
    // The bearer token stays with the check: the package host never sees it.
    update.headers.clear();
    update.timeout = env.download_timeout;
    // The identity ties a cached package to this exact release, platform, signature and key. A
    // change in one of the six fields makes it a different artifact, which the cache will not hand
    // out for this one.
    cache::ArtifactIdentity identity{update.version, update.target,    env.os,
                                     env.arch,       update.signature, pubkey};
    // A cache that fails to load does not fail the check: the update is still offered, marked as
    // not ready, and the error goes out as an event.
    bool ready = false;
    if (auto probed = update_cache.load(identity); !probed) {
      send_event(diagnostics, "cache_rejected",
                 Json{{"version", update.version}, {"error", probed.error()}});
    } else {
      ready = probed->has_value();
    }
    OrderedJson info;
    info["version"] = update.version;
    info["currentVersion"] = update.current_version;
    info["artifactId"] = identity.id();
    info["ready"] = ready;
    // Taken only after the cache probe, which may read and verify a whole package, so the state is
    // locked just for the assignment.
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisoned);
    logger()->info("desktop update {} available (running {}, cached: {})", update.version,
                   update.current_version, ready);
    // The moves come last because the answer and the log line above still read from `update` and
    // `identity`. An older pending update is replaced.
    state.pending = PendingDesktopUpdate{std::move(update), std::move(identity)};
    return std::optional<Json>(Json::parse(info.dump()));
  }
  {
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisoned);
    // Forgets an update offered by an earlier check, so that it can no longer be downloaded or
    // installed. This comes before the cache is cleared: if clearing fails, the check reports that
    // error but the stale offer is already gone.
    state.pending.reset();
  }
  logger()->info("no desktop update available");
  TRY(update_cache.clear());
  return std::optional<Json>();
}

util::Result<void> download_update_artifact(const PendingDesktopUpdate& pending,
                                            const cache::UpdateCache& update_cache,
                                            DownloadProgressThrottle& throttle,
                                            Clock::time_point started, std::uint64_t max_bytes,
                                            const RecordSink& progress,
                                            const RecordSink& diagnostics) {
  const std::string& version = pending.identity.version;
  // A package already in the cache ends the download here without any network use. An error from
  // the load ends it too, as a failure.
  auto cached = TRY(update_cache.load(pending.identity));
  if (cached) {
    send_event(diagnostics, "download_cached",
               Json{{"version", version}, {"downloaded", cached->size()}});
    return {};
  }
  send_event(diagnostics, "download_started",
             Json{{"version", version}, {"url", diagnostic_url(pending.update.download_url)}});
  // Marks the line between transfer and verification. The finish hook sets it, and the error
  // handling below uses it to tell which of the two stages failed.
  bool body_ended = false;
  upd::DownloadHooks hooks;
  hooks.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    // The throttle is asked first, so it counts every chunk even when there is no progress sink.
    if (auto report = throttle.record(length, total, Clock::now() - started); report && progress) {
      // A progress sink that throws must not break off the transfer, so its exceptions end here.
      try {
        progress(*report);
      } catch (...) {
      }
    }
  };
  hooks.on_finish = [&] {
    body_ended = true;
    send_event(diagnostics, "verification_started",
               Json{{"version", version}, {"elapsedMs", elapsed_ms(started)}});
  };
  auto downloaded = upd::download(pending.update, hooks, max_bytes);
  if (!downloaded) {
    const auto& e = downloaded.error();
    // The order of the cases decides the text. A network error keeps its message in either stage,
    // and a bad encoding has its own code. Any other error after the body has ended counts as a
    // failed signature, while before that point the component's message is passed on, for instance
    // when a limit stops the transfer.
    std::string text = e.kind == upd::ErrorKind::Network ? e.message
                       : e.kind == upd::ErrorKind::InvalidUtf8
                           ? std::string("update_signature_invalid_utf8")
                       : body_ended ? std::string("update_signature_verification_failed")
                                    : e.message;
    logger()->warn("desktop update {} download failed: {}", version, text);
    send_event(diagnostics, "download_failed",
               Json{{"version", version},
                    {"stage", body_ended ? "verification" : "download"},
                    {"error", text},
                    {"elapsedMs", elapsed_ms(started)}});
    return util::fail(std::move(text));
  }
  send_event(diagnostics, "download_verified",
             Json{{"version", version},
                  {"downloaded", downloaded->size()},
                  {"elapsedMs", elapsed_ms(started)}});
  // The component verified these bytes with the identity's own key and signature.
  const bool same_check = pending.update.pubkey == pending.identity.public_key &&
                          pending.update.signature == pending.identity.signature;
  TRY(same_check ? update_cache.store_verified(pending.identity, *downloaded)
                 : update_cache.store(pending.identity, *downloaded));
  logger()->info("desktop update {} downloaded, verified and cached", version);
  send_event(diagnostics, "cache_ready",
             Json{{"version", version}, {"downloaded", downloaded->size()}});
  return {};
}

}  // namespace

// Reads the configuration and environment into one record, so that the functions below depend on
// their arguments alone. Fields not set here keep the defaults of UpdateEnv.
UpdateEnv process_update_env(const framework::AppHandle& app) {
  UpdateEnv env;
  env.current_version = app.config().version;
  env.identifier = app.config().identifier;
  env.plugins = app.config().plugins;
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // An unset variable gives nothing and an empty one an empty string; the directory resolver
    // gets to see the difference.
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  env.xdg_cache_home = get("XDG_CACHE_HOME");
  env.home = get("HOME");
  env.passwd_home = platform::user_database_home();
  return env;
}

// Joins the user's cache root, the app identifier and a fixed last part: root "/home/u/.cache/"
// with identifier "app" gives "/home/u/.cache/app/desktop-updater-v1". Nothing is created on disk
// here.
util::Result<std::string> update_cache_dir(const UpdateEnv& env) {
  // The shell's one per-user resolver, over the values the environment record carries.
  auto dirs = platform::base_dirs(
      [&env](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_CACHE_HOME") return env.xdg_cache_home;
        if (std::string_view(name) == "HOME") return env.home;
        // Other variables the resolver may ask for are reported as unset instead of being read
        // from the real environment.
        return std::nullopt;
      },
      [&env] { return env.passwd_home; });
  if (dirs.cache.empty()) return util::fail("update_cache_path_unavailable");
  std::string root = dirs.cache;
  // The identifier must be exactly one path component. With a slash, "." or "..", or when empty,
  // the cache would land outside its own directory, and clearing it could then touch files of
  // others.
  if (env.identifier.empty() || env.identifier.find('/') != std::string::npos ||
      env.identifier == "." || env.identifier == "..")
    return util::fail("update_cache_path_unavailable");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/" + env.identifier + "/desktop-updater-v1";
}

util::Result<std::optional<std::string>> update_endpoint(std::string_view service_url,
                                                         std::string_view os,
                                                         std::string_view arch) {
  // The platform is looked at before the URL, so an unsupported one gives an empty result, not an
  // error, even when the service URL is invalid.
  auto key = platform::update_target::endpoint_key(os, arch);
  if (!key) return std::optional<std::string>();
  auto url = util::web_url::parse(service_url);
  // Only a plain https base is accepted, because the access token travels in a header to this
  // address. Credentials, a query or a fragment are refused, not silently carried into the
  // endpoint.
  if (!url || url->opaque_path || url->scheme != "https" || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment)
    return util::fail("update_service_url_invalid");
  // Trailing slashes go first so the joined path has no double slash: "/base/" and "/base" both
  // give "/base/api/v2/desktop/updates/" plus the key, and "/" becomes empty.
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  url->path = path + "/api/v2/desktop/updates/" + *key;
  return std::optional<std::string>(url->serialize());
}

// Makes a URL fit for diagnostics by dropping the parts that can carry secrets: query, fragment,
// user name and password. Scheme, host and path remain. Text that does not parse is replaced
// whole, since it cannot be stripped reliably.
std::string diagnostic_url(std::string_view text) {
  auto url = util::web_url::parse(text);
  if (!url) return "[invalid url]";
  url->query.reset();
  url->fragment.reset();
  url->username.clear();
  url->password.clear();
  return url->serialize();
}

Json release_summary(const upd::Release& release) {
  // A per-platform response has no single URL or signature, so its `url` is null and its signature
  // is described as missing. For a single release the summary tells only that a signature is
  // present, not its value.
  const bool single = !release.per_platform;
  return Json{
      {"notes", release.notes ? Json(*release.notes) : Json(nullptr)},
      {"pub_date", release.pub_date ? Json(*release.pub_date) : Json(nullptr)},
      {"signature",
       single && !release.signature.empty() ? "[redacted]" : "[missing or non-dynamic response]"},
      {"url", single ? Json(diagnostic_url(release.url)) : Json(nullptr)},
      {"version", release.version}};
}

// Finds the key under "updater" and "pubkey" in the plugin configuration. Only its presence and
// its type are tested here; the content goes on unexamined, an empty string included.
util::Result<std::string> check_updater_pubkey(const Json& plugins) {
  if (!plugins.is_object()) return util::fail("update_signature_invalid_key");
  auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->is_object())
    return util::fail("update_signature_invalid_key");
  auto key = entry->find("pubkey");
  if (key == entry->end() || !key->is_string()) return util::fail("update_signature_invalid_key");
  return key->get<std::string>();
}

bool is_newer_version(std::string_view current, std::string_view release) {
  auto a = upd::parse_semver(current), b = upd::parse_semver(release);
  // A version that does not parse counts as not newer, so no update is offered on a malformed
  // version at either end.
  if (!a || !b) return false;
  // Strictly greater, with the release on the left: an equal or older release is refused, so the
  // updater never goes back a version. The comparison is numeric, so 1.10.0 is newer than 1.9.0.
  return upd::compare_semver(*b, *a) == std::strong_ordering::greater;
}

// Adds a chunk and returns a report only when one is due: the first time, after a second has
// passed, or on reaching the total. With a total of 100 and chunks of 40, 40 and 20 at 0, 0.3 and
// 0.5 s, the reports say 40 and 100; the 80 in between is held back.
std::optional<OrderedJson> DownloadProgressThrottle::record(std::uint64_t chunk,
                                                            std::optional<std::uint64_t> total,
                                                            std::chrono::nanoseconds elapsed) {
  // The sum stops at the largest value instead of wrapping, so the count never falls.
  downloaded = chunk > UINT64_MAX - downloaded ? UINT64_MAX : downloaded + chunk;
  // With an unknown or zero total the end is never recognised, and reports come by time alone.
  const bool reached = total && *total > 0 && downloaded >= *total;
  bool report = !last_report;
  // The first comparison guards the subtraction: an elapsed time earlier than the last report
  // gives no report rather than a negative interval.
  if (!report)
    report = elapsed >= *last_report && elapsed - *last_report >= std::chrono::seconds(1);
  // Lets the report that reaches the total through inside the one-second gap, but once only.
  if (!report) report = reached && !completed;
  if (!report) return std::nullopt;
  last_report = elapsed;
  // Set from whichever rule caused the report, so a timed report that already shows the total is
  // not followed by an extra one.
  completed = reached;
  OrderedJson out;
  out["downloaded"] = downloaded;
  out["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
  return out;
}

util::Result<Json> check_desktop_update_blocking(DesktopUpdater& state, const UpdateEnv& env,
                                                 const std::string& service_base_url,
                                                 const std::string& access_token,
                                                 const RecordSink& diagnostics) {
  // The refusals down to the platform test come before the busy flag is taken, so a check that
  // cannot run gives its own reason even while a download is in progress. A null answer means "no
  // update", not an error.
  if (!state.updates_enabled) return Json(nullptr);
  // Trimming serves only this test for a blank token; the token is sent as it was given.
  if (util::utf8_text::trim(access_token).empty()) return util::fail("update_login_required");
  auto endpoint = TRY(update_endpoint(service_base_url, env.os, env.arch));
  if (!endpoint) {
    send_event(diagnostics, "skipped",
               Json{{"reason", "unsupported_platform"}, {"os", env.os}, {"arch", env.arch}});
    return Json(nullptr);
  }
  if (!take_busy(state)) return util::fail("update_busy");
  BusyGuard release{state.busy};
  const std::string cache_dir = TRY(update_cache_dir(env));
  const std::string pubkey = TRY(check_updater_pubkey(env.plugins));
  auto info =
      TRY(run_update_check(state, env, *endpoint, access_token, cache_dir, pubkey, diagnostics));
  return info ? std::move(*info) : Json(nullptr);
}

util::Result<void> download_desktop_update_blocking(DesktopUpdater& state, const UpdateEnv& env,
                                                    const RecordSink& progress,
                                                    const RecordSink& diagnostics) {
  if (!state.updates_enabled) return util::fail("update_disabled_for_brand");
  if (!take_busy(state)) return util::fail("update_busy");
  BusyGuard release{state.busy};
  const std::string cache_dir = TRY(update_cache_dir(env));
  PendingReturn back{state, std::nullopt};
  TRY(back.take());
  // Fresh for each download, so the byte count starts at zero and the first chunk is reported at
  // once.
  DownloadProgressThrottle throttle;
  const auto started = Clock::now();
  const cache::UpdateCache update_cache(cache_dir, env.max_package_bytes, env.free_space);
  auto result = download_update_artifact(*back.held, update_cache, throttle, started,
                                         env.max_package_bytes, progress, diagnostics);
  // Put back after success as well as failure: the install needs the update after a download, and
  // a failed download can be tried again without a new check. If the lock is poisoned, that error
  // replaces the result, even a good one.
  TRY(back.put_back());
  return result;
}

namespace {
// The returned sink owns the channel, so it can travel into the blocking job and be used there
// after the caller has returned.
RecordSink channel_sink(framework::Channel channel) {
  return
      [channel = std::move(channel)](const OrderedJson& record) { channel.send_ordered(record); };
}

// The body runs as one blocking job; its inputs travel as coroutine parameters.
framework::Task<util::Result<Json>> run_check(framework::AppHandle app, UpdateEnv env,
                                              std::string url, std::string token, RecordSink sink) {
  auto* state = app.try_state<DesktopUpdater>();
  // Without updater state the answer is null, as for "no update"; the download and install
  // wrappers report an error in the same situation.
  if (!state) co_return Json(nullptr);
  auto job = app.runtime().blocking([state, env = std::move(env), url = std::move(url),
                                     token = std::move(token), sink = std::move(sink)] {
    return check_desktop_update_blocking(*state, env, url, token, sink);
  });
  auto done = co_await std::move(job);
  // Two results are nested: this one tells whether the job itself ran, the one inside is the
  // command's own answer.
  if (!done) co_return util::fail(done.error());
  co_return std::move(*done);
}

framework::Task<util::Result<void>> run_download(framework::AppHandle app, UpdateEnv env,
                                                 RecordSink progress, RecordSink diagnostics) {
  auto* state = app.try_state<DesktopUpdater>();
  if (!state) co_return util::fail("update_disabled_for_brand");
  auto job = app.runtime().blocking([state, env = std::move(env), progress = std::move(progress),
                                     diagnostics = std::move(diagnostics)] {
    return download_desktop_update_blocking(*state, env, progress, diagnostics);
  });
  auto done = co_await std::move(job);
  if (!done) co_return util::fail(done.error());
  co_return std::move(*done);
}
}  // namespace

// ---- install ---------------------------------------------------------------------------------

util::Result<void> update_window_visibility_on_main(const WindowLookup& lookup, bool visible,
                                                    const std::string& failure_code) {
  // A missing lookup and a missing window both count as failure, so the caller never goes on
  // believing the window has changed.
  auto window = lookup ? lookup() : nullptr;
  if (!window) return util::fail(failure_code);
  if (visible) {
    if (!window->show() || !window->unminimize() || !window->set_focus())
      return util::fail(failure_code);
  } else if (!window->hide()) {
    return util::fail(failure_code);
  }
  // The calls above need not prove an effect, so the visibility is read back. An unknown state
  // counts as failure too.
  const auto shown = window->is_visible();
  if (!shown || *shown != visible) return util::fail(failure_code);
  return {};
}

// Posts the change to the main thread and blocks until the closure has answered or been destroyed.
// The closure copies all it needs, so it depends on no local of this function.
util::Result<void> set_update_window_visible(const MainThreadPoster& post,
                                             const WindowLookup& window, bool visible) {
  const std::string code = visible ? "update_window_restore_failed" : "update_window_hide_failed";
  // The closure owns the promise: dropping it unanswered breaks the promise, which ends the wait.
  auto reply = std::make_shared<std::promise<util::Result<void>>>();
  auto answer = reply->get_future();
  const bool posted = post && post([reply, window, visible, code] {
                        try {
                          reply->set_value(update_window_visibility_on_main(window, visible, code));
                        } catch (...) {
                          // No reply: the promise breaks with the closure.
                        }
                      });
  // A missing or refusing poster ends the call here; there may be no closure left to wait for.
  if (!posted) return util::fail(code);
  // Gives up this function's own share of the promise. If it were kept, a closure dropped without
  // running would not break the promise, and get() below would wait forever.
  reply.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return util::fail(code);
  }
}

namespace {

// Clears the flags if a step ends by an exception, so the window and the services are not held
// for the rest of the run.
struct FlagsOnUnwind {
  DesktopUpdater& state;
  // The count at construction is compared with the one at destruction, so only an exception raised
  // in between clears the flags. A normal return leaves them alone, which the successful install
  // relies on to stay marked as active until the restart.
  int exceptions = std::uncaught_exceptions();
  ~FlagsOnUnwind() {
    if (std::uncaught_exceptions() <= exceptions) return;
    state.services_suspended.store(false);
    state.install_active.store(false);
  }
};

// A hook that is not set counts as a step that succeeded.
util::Result<void> call(const std::function<util::Result<void>()>& step) {
  return step ? step() : util::Result<void>();
}

}  // namespace

// Works in an order that lets refusals come early: load, package check, lifecycle lock and
// preparation can all fail with the window and services untouched. After that the window is
// hidden, services and sidecars are stopped and the package is installed; the first failure skips
// the rest and leads to the recovery at the end.
util::Result<void> install_cached_update(const PendingDesktopUpdate& pending,
                                         const std::string& cache_dir, const UpdateEnv& env,
                                         DesktopUpdater& state, const InstallHooks& hooks) {
  const cache::UpdateCache update_cache(cache_dir, env.max_package_bytes, env.free_space);
  // The package comes from disk again and must match and verify anew, however long ago it was
  // downloaded.
  auto package = TRY(update_cache.load(pending.identity));
  if (!package) return util::fail("update_not_downloaded");
  // The start-up clean-up removes versions and staging directories from the same tree.
  std::unique_lock tree(state.tree_lock);
  // Runs before anything is hidden or stopped, so an unsuitable package costs the user no
  // interruption.
  if (hooks.check_install) TRY(hooks.check_install(pending.update, *package));

  util::PoisonMutex fallback;
  // Held until the function returns, so stopping, installing and recovering happen under one hold
  // of the lock. Without a hook the local lock stands in; it is declared first because it must
  // outlive the guard.
  util::PoisonMutex::Guard lifecycle((hooks.lifecycle_lock ? *hooks.lifecycle_lock : fallback));
  if (lifecycle.was_poisoned()) return util::fail("update_server_unavailable");
  TRY(call(hooks.prepare_services));

  // Must stand before the first flag is set, so that no exception can leave a flag behind.
  FlagsOnUnwind unwind{state};
  state.install_active.store(true);
  std::string primary;
  if (auto hidden = set_update_window_visible(hooks.post_to_main, hooks.main_window, false);
      !hidden) {
    primary = hidden.error();
  } else {
    // Raised once the window is hidden but before the services are stopped, so the flag already
    // stands while they go down.
    state.services_suspended.store(true);
    if (auto stopped = call(hooks.stop_services); !stopped) {
      primary = "update_server_stop_failed: " + stopped.error();
    } else if (auto sidecars = call(hooks.stop_sidecars); !sidecars) {
      primary = sidecars.error();
    } else {
      // Unlike the other steps, a missing installer is a failure: going on to restart without
      // having installed anything would be wrong.
      auto installed = hooks.install_package
                           ? hooks.install_package(pending.update, *package)
                           : util::Result<std::string>(util::fail("update_install_unsupported"));
      if (installed) {
        logger()->info("desktop update {} installed; restarting", pending.update.version);
        // The commit is done: from here the process only restarts (or ends).
        if (hooks.restart) hooks.restart(*installed);
        // Both flags stay set on purpose. The process is about to be replaced, and nothing should
        // start services again before that.
        return {};
      }
      primary = installed.error();
    }
    // Cleared before recover_services runs, so the services are not still marked as suspended
    // while they come back.
    state.services_suspended.store(false);
  }
  logger()->warn("desktop update {} install failed: {}", pending.update.version, primary);

  // Both recovery steps run even if the first one fails, and their errors are added after the
  // original cause. A hide that fails, followed by a restore that fails, gives
  // "update_window_hide_failed; update_window_restore_failed".
  std::vector<std::string> appended;
  if (auto recovered = call(hooks.recover_services); !recovered)
    appended.push_back(recovered.error());
  if (auto shown = set_update_window_visible(hooks.post_to_main, hooks.main_window, true); !shown)
    appended.push_back(shown.error());
  // Cleared only after the services and the window have had their chance to return, so the install
  // counts as active during recovery as well.
  state.install_active.store(false);
  for (const auto& more : appended) primary += "; " + more;
  return util::fail(std::move(primary));
}

util::Result<void> install_desktop_update_blocking(DesktopUpdater& state, const UpdateEnv& env,
                                                   const InstallHooks& hooks) {
  if (!take_busy(state)) return util::fail("update_busy");
  BusyGuard release{state.busy};
  const std::string cache_dir = TRY(update_cache_dir(env));
  PendingReturn back{state, std::nullopt};
  TRY(back.take());
  auto result = install_cached_update(*back.held, cache_dir, env, state, hooks);
  if (result) {
    // After a successful install the update is deliberately not put back, so the same one cannot
    // be installed twice.
    back.armed = false;
    return result;
  }
  // A failed install keeps the update pending for another try without a new check.
  TRY(back.put_back());
  return result;
}

namespace {

// Adapts the framework's window to UpdateWindow. The framework operations return nothing, so true
// means only that the window still existed when the call was made; the caller reads the visibility
// back for the effect.
class FrameworkWindow final : public UpdateWindow {
 public:
  explicit FrameworkWindow(framework::Window window) : window_(std::move(window)) {}
  bool show() override { return op(&framework::Window::show); }
  bool unminimize() override { return op(&framework::Window::unminimize); }
  bool set_focus() override { return op(&framework::Window::set_focus); }
  bool hide() override { return op(&framework::Window::hide); }
  std::optional<bool> is_visible() override {
    // A window that is gone has no visibility, which differs from being hidden: after a hide,
    // false would pass as success.
    if (!window_.exists()) return std::nullopt;
    return window_.is_visible();
  }

 private:
  bool op(void (framework::Window::*operation)() const) {
    if (!window_.exists()) return false;
    (window_.*operation)();
    return true;
  }
  framework::Window window_;
};

// Replacing the process image discards what is still buffered in it, so the loggers and the C
// streams are written out before the exec.
void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

InstallHooks process_install_hooks(const framework::AppHandle& app) {
  using server::desktop_update_services::UpdateServices;
  InstallHooks hooks;
  // Only the address is kept: the hooks use the server's own lock, so an install excludes whatever
  // else takes it.
  hooks.lifecycle_lock = &server::zorvek_server::lifecycle_lock();
  // Shared by the three service hooks: prepare fills it, stop and recover use it. It is behind a
  // shared pointer because hooks may be copied, and all copies must see the same prepared object.
  // While it is empty, stop and recover do nothing and succeed.
  auto services = std::make_shared<std::optional<UpdateServices>>();
  hooks.prepare_services = [app, services]() -> util::Result<void> {
    auto prepared = UpdateServices::prepare(app);
    if (!prepared) return util::fail(prepared.error());
    services->emplace(std::move(*prepared));
    return {};
  };
  hooks.stop_services = [services]() -> util::Result<void> {
    return *services ? (*services)->stop() : util::Result<void>();
  };
  hooks.recover_services = [services]() -> util::Result<void> {
    return *services ? (*services)->recover() : util::Result<void>();
  };
  hooks.stop_sidecars = [app]() -> util::Result<void> {
    // Without sidecar state there is nothing to stop, which counts as success.
    if (!app.try_state<workbench::running_sidecars::WorkbenchSidecarState>()) return {};
    return workbench::running_sidecars::stop_all_sidecars(app);
  };
  hooks.post_to_main = [app](std::function<void()> work) {
    return app.run_on_main_thread(std::move(work));
  };
  hooks.main_window = [app]() -> std::shared_ptr<UpdateWindow> {
    // Looked up anew on each call, so hiding and restoring do not rely on a handle from an earlier
    // moment.
    auto window = app.get_window("main");
    if (!window) return nullptr;
    return std::make_shared<FrameworkWindow>(std::move(*window));
  };
  hooks.check_install = [](const upd::Update& update,
                           const cache::Bytes& package) -> util::Result<void> {
    // Only success matters here and the location is dropped; install_package below locates the
    // tree again for itself.
    TRY(installed_tree::locate_running());
    TRY(installed_tree::check_package(package, update.version, update.target));
    return {};
  };
  hooks.install_package = [](const upd::Update& update,
                             const cache::Bytes& package) -> util::Result<std::string> {
    const auto layout = TRY(installed_tree::locate_running());
    auto executable =
        TRY(installed_tree::install_package(layout, update.version, update.target, package));
    // This path is what install_cached_update passes to the restart hook.
    return executable.string();
  };
  hooks.restart = [](const std::string& executable) {
    logger()->info("restarting into {}", executable);
    // Must come before the exec, which does not return when it succeeds. The callback handles the
    // other case and flushes again for the error line it has just written.
    flush_logs();
    platform::self_exec::exec_in_place(
        executable, platform::self_exec::current_argv(), [](const std::string& reason) {
          // The new version is committed: the next launch starts it.
          logger()->error("restart after the update failed ({}); exiting", reason);
          flush_logs();
        });
  };
  return hooks;
}

void clean_up_installed_versions(DesktopUpdater& state, const std::function<void()>& clean) {
  // Tries the lock without waiting, so the clean-up never queues behind an install and then
  // removes directories from the tree it has just changed.
  std::unique_lock tree(state.tree_lock, std::try_to_lock);
  // An install holds the tree: it restarts the shell, or after a failure the next start cleans.
  if (!tree.owns_lock()) return;
  // A function passed in replaces the default clean-up and runs under the same lock.
  if (clean) return clean();
  auto layout = installed_tree::locate_running();
  // If the running version cannot be located, nothing is removed and no error is raised.
  if (layout) installed_tree::clean_up(*layout);
}

void start_installed_versions_cleanup(const framework::AppHandle& app) {
  auto* state = app.try_state<DesktopUpdater>();
  if (!state) return;
  // Queued as a blocking job and not awaited, so the caller is not held up by the file work.
  app.runtime().post_blocking([state] { clean_up_installed_versions(*state); });
}

namespace {
framework::Task<util::Result<void>> run_install(framework::AppHandle app, UpdateEnv env,
                                                InstallHooks hooks) {
  auto* state = app.try_state<DesktopUpdater>();
  // The install path tests updates_enabled here, because the blocking function below does not; the
  // check and the download test it in their blocking bodies.
  if (!state || !state->updates_enabled) co_return util::fail("update_disabled_for_brand");
  auto job = app.runtime().blocking([state, env = std::move(env), hooks = std::move(hooks)] {
    return install_desktop_update_blocking(*state, env, hooks);
  });
  auto done = co_await std::move(job);
  if (!done) co_return util::fail(done.error());
  co_return std::move(*done);
}
}  // namespace

framework::Task<util::Result<void>> install_desktop_update(framework::AppHandle app,
                                                           UpdateEnv env) {
  // Built in its own statement: as an argument of the call below it could be evaluated after `app`
  // had been moved away.
  auto hooks = process_install_hooks(app);
  return run_install(std::move(app), std::move(env), std::move(hooks));
}

framework::Task<util::Result<Json>> check_desktop_update(framework::AppHandle app, UpdateEnv env,
                                                         std::string service_base_url,
                                                         std::string access_token,
                                                         framework::Channel diagnostics) {
  // Not a coroutine itself: it only wraps the channel and moves the arguments into the frame of
  // run_check, which keeps them until the job takes over.
  return run_check(std::move(app), std::move(env), std::move(service_base_url),
                   std::move(access_token), channel_sink(std::move(diagnostics)));
}

framework::Task<util::Result<void>> download_desktop_update(framework::AppHandle app, UpdateEnv env,
                                                            framework::Channel progress,
                                                            framework::Channel diagnostics) {
  return run_download(std::move(app), std::move(env), channel_sink(std::move(progress)),
                      channel_sink(std::move(diagnostics)));
}

}  // namespace desktop_updater
