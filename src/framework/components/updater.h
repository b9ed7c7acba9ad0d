// The self-update component: asks an update endpoint for the release document, lets the
// application judge the version, downloads the package over https and verifies its minisign
// signature with the configured public key. All network work blocks: run it on the blocking
// pool. The page-side commands need endpoints in the configuration.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/framework.h"

namespace framework::components::updater {

// Above these the release document and the package are refused.
inline constexpr std::size_t kMaxReleaseBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr long kMaxDownloadRedirects = 5;

// Semantic Versioning 2.0.0 (a leading "v" is dropped, as release documents often write it).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::string build;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence, then the build metadata as a last tie-break (empty lowest, then by bytes).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// The release document as parsed.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 text, when present and valid
  bool per_platform = false;            // the document lists `platforms`
  std::string url, signature;           // the download chosen for the target
};

enum class ErrorKind { Network, InvalidUtf8, Other };
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

// The release document of a check answer; `target` picks the entry of `platforms`, if any.
std::expected<Release, Error> parse_release(std::string_view body, const std::string& target);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CheckOptions {
  std::string current_version;
  std::string target;  // key of the document's `platforms` map
  std::vector<std::string> endpoints;
  HeaderList headers;
  std::chrono::milliseconds timeout{30000};
  // True when the release is an update for the running version.
  std::function<bool(const std::string& current, const Release& release)> version_comparator;
  // Sees every response's status at the end of its header block; transport failures call nothing.
  std::function<void(long status)> on_response;
};

struct Update {
  std::string version, current_version, target, download_url, signature;
  std::string pubkey;  // base64 of the minisign public key text
  HeaderList headers;
  std::chrono::milliseconds timeout{30000};
};

// `pubkey` travels with the update to its download.
std::expected<std::optional<Update>, Error> check(const CheckOptions& options,
                                                  const std::string& pubkey);

struct DownloadHooks {
  // Each received chunk's length and the total from Content-Length, if any.
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
  // The body has ended; verification follows.
  std::function<void()> on_finish;
};
// The verified package bytes.
std::expected<std::vector<std::uint8_t>, Error> download(
    const Update& update, const DownloadHooks& hooks, std::uint64_t max_bytes = kMaxPackageBytes);

// The page-facing component ("plugin:updater|check", "download", "install",
// "download_and_install").
std::unique_ptr<Component> component();

}  // namespace framework::components::updater
