/*
 * Finds, fetches and verifies application updates. check() asks the endpoints in turn for a
 * release document, has parse_release() pick the download for the target, and returns an Update if
 * the caller's comparator accepts the release. download() takes that Update, receives the package
 * into memory and returns the bytes only after their minisign signature matches the given key.
 * While the package arrives, a helper thread can already hash it. The component at the end gives
 * pages no access to any of this: it answers their update commands with an error.
 */
#include "framework/components/updater.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/base64.h"
#include "util/decimal.h"
#include "util/http_client.h"
#include "util/json_strict.h"
#include "util/minisign.h"
#include "util/time.h"

namespace framework::components::updater {
namespace {

constexpr const char* kUserAgent = "framework-updater/1.0.0";

bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  auto v = util::decimal::parse(s, util::decimal::kVersionNumber);
  if (!v) return std::nullopt;
  return *v;
}

// Empty parts are kept, so "1..2" gives three parts and an empty text gives one empty part; the
// callers rely on this to refuse stray dots. The views point into the caller's text and must not
// outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Compares dot-separated identifiers from the left; when one list is the start of the other, the
// shorter ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      // Numbers are compared by length and then as text, so their size has no limit: "9" is below
      // "10" because 1 digit is fewer than 2. A leading zero counts as a digit, which puts "01"
      // above "1".
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters, as in Semantic Versioning: "1.0.0-1"
      // comes before "1.0.0-alpha".
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

std::vector<std::string> to_strings(std::string_view s) {
  std::vector<std::string> out;
  // Without this test an empty text would become one empty identifier instead of none.
  if (s.empty()) return out;
  for (auto part : split_dots(s)) out.emplace_back(part);
  return out;
}

Error other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
Error network(const util::HttpError& e) { return {ErrorKind::Network, e.message}; }

// Header names are case-insensitive, so a caller's "accept" counts as "Accept". The casts matter
// because tolower is undefined for negative char values.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
           });
  });
}

std::optional<std::uint64_t> plain_decimal(const std::string& text) {
  auto v = util::decimal::parse(text, util::decimal::kDigits);
  if (!v) return std::nullopt;
  return *v;
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower((unsigned char)b); });
}

std::expected<std::string, Error> decode_key_text(const std::string& field, const char* what) {
  auto bytes = util::base64_decode(field);
  if (!bytes) return std::unexpected(other(std::string(what) + " is not valid base64"));
  std::string text(bytes->begin(), bytes->end());
  // The verifier reads text; a decoded value that is not UTF-8 is its own failure.
  auto valid_utf8 = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The number of continuation bytes that the lead byte calls for; 9 marks a byte that cannot
      // start a character. C0 and C1 are among those, since they could only spell ASCII in two
      // bytes.
      std::size_t n = c < 0x80                   ? 0
                      : (c >= 0xC2 && c <= 0xDF) ? 1
                      : (c >= 0xE0 && c <= 0xEF) ? 2
                      : (c >= 0xF0 && c <= 0xF4) ? 3
                                                 : 9;
      if (n == 9 || s.size() - i - 1 < n) return false;
      // The mask keeps the payload bits of the lead byte: 0x1F for one continuation byte, 0x0F for
      // two and 0x07 for three.
      std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
      for (std::size_t k = 1; k <= n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Refuses overlong forms, values above U+10FFFF and surrogates. E0 80 80, for example, has
      // valid bytes but decodes to 0, which is below 0x800 and belongs in one byte.
      if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
      i += n + 1;
    }
    return true;
  };
  if (!valid_utf8(text))
    return std::unexpected(Error{ErrorKind::InvalidUtf8, std::string(what) + " is not UTF-8"});
  return text;
}

// Hashes a growing buffer on its own thread. The buffer must not move while fed; stop()
// gives up (the digest is then computed in one pass by the verifier).
class ConcurrentPrehash {
 public:
  // A std::thread that is still joinable when destroyed ends the process, so every early return in
  // download() depends on this join.
  ~ConcurrentPrehash() { stop(); }
  // Tells the thread how much of the buffer is ready; the first call starts it. The caller may
  // append behind that point while the thread reads in front of it, but must call stop() before
  // anything that moves the buffer.
  void feed(const std::vector<std::uint8_t>& buffer) {
    if (abandoned_) return;
    if (!thread_.joinable()) {
      data_ = buffer.data();
      thread_ = std::thread([this] { run(); });
    }
    // Only a second check: by this time the old memory is already gone, so the caller's stop()
    // before the move is what protects the thread.
    if (buffer.data() != data_) {
      stop();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      available_ = buffer.size();
    }
    cv_.notify_one();
  }
  void stop() {
    if (!thread_.joinable()) {
      abandoned_ = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    // After the join the thread no longer reads the buffer, so the caller may then move or free
    // it. Bytes already announced are still hashed first.
    thread_.join();
    abandoned_ = true;
  }
  // The digest of the whole buffer, when the thread saw all of it.
  std::optional<util::minisign::Prehash> finish(const std::vector<std::uint8_t>& buffer) {
    // Covers a hasher that was stopped, one that was never fed and a buffer that has moved; the
    // caller gets no digest in any of these cases.
    if (abandoned_ || !thread_.joinable() || buffer.data() != data_) {
      stop();
      return std::nullopt;
    }
    {
      std::lock_guard lock(mutex_);
      available_ = buffer.size();
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    abandoned_ = true;
    // Reading hashed_ without the lock is fine here, because the join has ended the thread that
    // writes it.
    if (hashed_ != buffer.size()) return std::nullopt;
    return hasher_.finish();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // New bytes are handled before done_ is looked at, so a finish() that announces the last
      // bytes and sets done_ together still gets them all hashed.
      cv_.wait(lock, [this] { return done_ || available_ > hashed_; });
      const std::size_t upto = available_;
      if (upto > hashed_) {
        // Hashing runs without the lock so that feed() is not held up on the receiving thread. The
        // bytes below upto no longer change.
        lock.unlock();
        hasher_.update({data_ + hashed_, upto - hashed_});
        hashed_ = upto;
        lock.lock();
        continue;
      }
      if (done_) return;
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::uint8_t* data_ = nullptr;
  std::size_t available_ = 0;  // guarded by mutex_
  bool done_ = false;          // guarded by mutex_
  std::size_t hashed_ = 0;     // the thread's own until joined
  bool abandoned_ = false;
  util::minisign::Prehasher hasher_;
};

class UpdaterComponent final : public Component {
 public:
  std::string name() const override { return "updater"; }
  bool handle(AppHandle& app, const std::string& command, Invoke& call,
              const CommandScopes&) override {
    // Returns false for an unknown command and so leaves it unhandled; the four known ones are
    // always rejected, and the configuration only decides the wording.
    if (command != "check" && command != "download" && command != "install" &&
        command != "download_and_install")
      return false;
    const Json& settings = app.config().plugins;
    const bool configured =
        settings.is_object() && settings.contains("updater") && settings["updater"].is_object() &&
        settings["updater"].contains("endpoints") && settings["updater"]["endpoints"].is_array() &&
        !settings["updater"]["endpoints"].empty();
    call.responder.reject("plugin:updater|" + command +
                          (configured ? " is not available from pages in this application"
                                      : " is not available: no update endpoints are configured"));
    return true;
  }
};

}  // namespace

std::expected<Release, Error> parse_release(std::string_view body, const std::string& target) {
  auto doc = util::parse_strict(body);
  if (!doc) return std::unexpected(other("invalid release document: " + doc.error()));
  util::ObjectReader top(*doc, "struct RemoteRelease");
  if (auto ok = top.require_object(); !ok)
    return std::unexpected(other("invalid release document: " + ok.error()));
  Release r;
  auto version = top.string("version");
  if (!version) return std::unexpected(other("invalid release document: " + version.error()));
  r.version = *version;
  if (!parse_semver(r.version))
    return std::unexpected(other("invalid release version `" + r.version + "`"));
  auto notes = top.optional_string("notes");
  if (!notes) return std::unexpected(other("invalid release document: " + notes.error()));
  r.notes = *notes;
  auto pub_date = top.optional_string("pub_date");
  if (!pub_date) return std::unexpected(other("invalid release document: " + pub_date.error()));
  // A date that does not parse is dropped without an error, so a bad date does not block an
  // update.
  if (*pub_date && util::parse_rfc3339(**pub_date)) r.pub_date = *pub_date;
  // Two shapes are accepted: a "platforms" map with one entry per target, or "url" and "signature"
  // at the top level. A null "platforms" counts as absent. Once the map is there, the top-level
  // fields are not used as a fallback for a missing target.
  if (const util::Json* platforms = top.find("platforms"); platforms && !platforms->is_null()) {
    r.per_platform = true;
    if (!platforms->is_object())
      return std::unexpected(other("invalid release document: `platforms` is not a map"));
    auto entry = platforms->find(target);
    if (entry == platforms->end())
      return std::unexpected(
          other("the platform `" + target + "` was not found in the response `platforms` object"));
    util::ObjectReader platform(*entry, "struct ReleaseManifestPlatform");
    auto url = platform.string("url");
    auto signature = platform.string("signature");
    if (!url || !signature)
      return std::unexpected(
          other("invalid release document: " + (!url ? url.error() : signature.error())));
    r.url = *url;
    r.signature = *signature;
  } else {
    auto url = top.string("url");
    auto signature = top.string("signature");
    if (!url || !signature)
      return std::unexpected(
          other("invalid release document: " + (!url ? url.error() : signature.error())));
    r.url = *url;
    r.signature = *signature;
  }
  return r;
}

// Reads "major.minor.patch" with optional pre-release and build parts, after an optional "v". For
// "v1.2.3-rc.1+a-b" the build is "a-b", the pre-release parts are "rc" and "1", and the core is
// 1.2.3. An empty part, as in "1.2.3-", makes the whole text invalid.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer v;
  // The build is cut off first because it may hold a dash itself; searching for the dash first
  // would split "1.2.3+a-b" in the wrong place.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto part : split_dots(v.build))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      // An all-digit identifier must also pass as a version number, while build identifiers above
      // are only checked for their characters.
      if (!identifier_chars(part) || (all_digits(part) && !number(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc is less than 1.0.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // The build parts break the last tie, though Semantic Versioning leaves them out of precedence.
  // A version without a build ranks below the same one with a build.
  return compare_identifiers(to_strings(a.build), to_strings(b.build));
}

// Tries the endpoints in order until one settles the matter. A failed request or a status outside
// 2xx moves on to the next, and the last such error is returned if none is left. An empty optional
// means that there is no update.
std::expected<std::optional<Update>, Error> check(const CheckOptions& options,
                                                  const std::string& pubkey) {
  if (options.endpoints.empty())
    return std::unexpected(other("no update endpoints are configured"));
  Error last = other("no update endpoint answered");
  for (const std::string& endpoint : options.endpoints) {
    util::HttpRequest request = util::outside_request("GET", endpoint, "", options.timeout);
    request.environment_proxy = true;  // the proxy variables, as HTTP clients usually take them
    request.headers = options.headers;
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("User-Agent", kUserAgent);
    // A redirect is therefore not followed; its 3xx status counts as a failure of this endpoint.
    request.follow_redirects = false;
    request.https_only = true;
    request.max_response_bytes = kMaxReleaseBytes;
    request.on_headers = [&](long status, const auto&) {
      // Interim 1xx answers are not reported. With several endpoints the callback can run once for
      // each that answers.
      if (status >= 200 && options.on_response) options.on_response(status);
      return true;
    };
    auto response = util::http_send(request);
    if (!response) {
      last =
          response.error().kind == util::HttpErrorKind::TooLarge
              ? other("the release document exceeds " + std::to_string(kMaxReleaseBytes) + " bytes")
              : network(response.error());
      continue;
    }
    // Status 204 is a definite "no update", so the remaining endpoints are not asked.
    if (response->status == 204) return std::optional<Update>();
    if (response->status < 200 || response->status > 299) {
      last = other("update endpoint answered status " + std::to_string(response->status));
      continue;
    }
    auto release = parse_release(response->body, options.target);
    // A 2xx answer is final: a broken document ends the check with an error instead of moving on.
    if (!release) return std::unexpected(release.error());
    // Without a comparator no release counts as newer, so the caller has to supply the version
    // rule.
    if (!options.version_comparator ||
        !options.version_comparator(options.current_version, *release))
      return std::optional<Update>();
    Update u;
    u.version = release->version;
    u.current_version = options.current_version;
    u.target = options.target;
    u.download_url = release->url;
    u.signature = release->signature;
    u.pubkey = pubkey;
    u.headers = options.headers;
    u.timeout = options.timeout;
    return std::optional<Update>(std::move(u));
  }
  return std::unexpected(last);
}

// Returns the package only if its signature matches. The whole package is held in memory, limited
// by max_bytes, and each failure returns an error without any of the bytes.
std::expected<std::vector<std::uint8_t>, Error> download(const Update& update,
                                                         const DownloadHooks& hooks,
                                                         std::uint64_t max_bytes) {
  if (!is_https(update.download_url))
    return std::unexpected(other("the update download URL must use https"));
  util::HttpRequest request = util::outside_request("GET", update.download_url, "", update.timeout);
  request.environment_proxy = true;  // the proxy variables, as HTTP clients usually take them
  request.headers = update.headers;
  if (!has_header(request.headers, "Accept"))
    request.headers.emplace_back("Accept", "application/octet-stream");
  request.headers.emplace_back("User-Agent", kUserAgent);
  request.follow_redirects = true;
  request.max_redirects = kMaxDownloadRedirects;
  request.https_only = true;
  request.max_response_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));

  long failed_status = 0;
  bool too_large = false;
  std::optional<std::uint64_t> total;
  // Declared before the hasher, so it is destroyed after it: on an early return the hashing thread
  // is joined before this memory is freed.
  std::vector<std::uint8_t> buffer;
  request.on_headers = [&](long status,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    if (status < 200) return true;
    // A 3xx answer passes only if it names a location to follow; without one it is treated as a
    // failed status below.
    const bool redirect = status >= 300 && status < 400 &&
                          std::any_of(headers.begin(), headers.end(),
                                      [](const auto& h) { return h.first == "location"; });
    if (redirect) return true;
    if (status > 299) {
      failed_status = status;
      return false;
    }
    // Forgets the length from an earlier answer, such as a redirect, so that it is not taken for
    // the package's length.
    total.reset();
    for (const auto& [name, value] : headers)
      if (name == "content-length") total = plain_decimal(value);
    // An announced length above the limit is refused before the body arrives, and before the
    // reserve below would set that much memory aside. A body without a length is limited by
    // max_response_bytes.
    if (total && *total > max_bytes) {
      too_large = true;
      return false;
    }
    if (total) buffer.reserve(static_cast<std::size_t>(*total));
    return true;
  };
  // With a known length the buffer never moves, so a second thread hashes what has arrived
  // while the rest is received; a prehashed signature then needs no pass of its own.
  ConcurrentPrehash hasher;
  request.on_data = [&](const char* data, std::size_t n) {
    if (hooks.on_chunk) hooks.on_chunk(n, total);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Has to come before the insert, which would otherwise free the old memory while the thread is
    // reading it. This happens when no length was announced or more bytes arrive than announced.
    if (buffer.size() + n > buffer.capacity()) hasher.stop();  // the buffer is about to move
    buffer.insert(buffer.end(), bytes, bytes + n);
    // Feeding needs a known length with room reserved for all of it; otherwise the hasher stays
    // unused and finish() gives no digest.
    if (total && buffer.capacity() >= *total) hasher.feed(buffer);
    return true;
  };
  auto response = util::http_send(request);
  std::string limit_text = "the update package exceeds ";
  limit_text += std::to_string(max_bytes);
  limit_text += " bytes";
  if (!response) {
    if (response.error().kind == util::HttpErrorKind::TooLarge)
      return std::unexpected(other(limit_text));
    return std::unexpected(network(response.error()));
  }
  if (too_large) return std::unexpected(other(limit_text));
  if (failed_status != 0 || response->status < 200 || response->status > 299) {
    const long status = failed_status != 0 ? failed_status : response->status;
    std::string text = "Download request failed with status: " + std::to_string(status);
    if (auto phrase = util::http_reason_phrase(status); !phrase.empty()) {
      text += ' ';
      text.append(phrase.data(), phrase.size());
    }
    return std::unexpected(other(std::move(text)));
  }
  // Reports the end of the transfer only. The signature has not been checked at this point, so the
  // hook must not treat the package as verified.
  if (hooks.on_finish) hooks.on_finish();

  auto key_text = decode_key_text(update.pubkey, "the updater public key");
  if (!key_text) return std::unexpected(key_text.error());
  auto key = util::minisign::parse_public_key(*key_text);
  if (!key) return std::unexpected(other("the updater public key is not a minisign public key"));
  auto sig_text = decode_key_text(update.signature, "the update signature");
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = util::minisign::parse_signature(*sig_text);
  if (!sig) return std::unexpected(other("the update signature is not a minisign signature"));
  // Null when the thread did not see every byte; verify() then gets no digest and works from the
  // buffer.
  const auto digest = hasher.finish(buffer);
  if (!util::minisign::verify(*key, *sig, buffer, digest ? &*digest : nullptr))
    return std::unexpected(other("signature verification failed"));
  return buffer;
}

std::unique_ptr<Component> component() { return std::make_unique<UpdaterComponent>(); }

}  // namespace framework::components::updater
