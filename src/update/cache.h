// The update cache: at most one verified update package on disk beside the identity of the
// release it belongs to ("manifest.json" + "package" in the cache directory). A package is
// handed out only while its identity matches and its minisign signature still verifies.
// Callers hold the updater's busy flag; the cache has no lock of its own.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/error.h"

namespace desktop_updater::cache {

using Bytes = std::vector<std::uint8_t>;

// Limits of what a load reads back.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::uint64_t kStoreSpaceMargin = 65536;

struct ArtifactIdentity {
  std::string version;
  std::string target;
  std::string os;
  std::string arch;
  std::string signature;   // base64 of the minisign signature file's text
  std::string public_key;  // base64 of the minisign public key's text

  bool operator==(const ArtifactIdentity&) const = default;
  // The compact JSON form: the manifest's bytes and the input of the id.
  std::string to_json() const;
  // 64 lower-case hex digits: SHA-256 of the JSON form.
  std::string id() const;
};

// One JSON value (the object with the six string keys, other keys ignored, or the array of the
// six strings) and nothing after it.
util::Result<ArtifactIdentity> parse_identity(std::string_view text);

// A key or signature field: canonical base64 of UTF-8 text.
util::Result<std::string> decode_signature_text(std::string_view field);
util::Result<void> verify_update_signature(const ArtifactIdentity& identity, const Bytes& package);

// "update_cache_no_space" for a full device, else the fallback.
std::string cache_io_error_code(std::error_code error, std::string_view fallback);

using FreeSpaceProbe =
    std::function<std::expected<std::uint64_t, std::error_code>(const std::string& dir)>;

class UpdateCache {
 public:
  // `max_package_bytes`: a larger "package" is not read back. `free_space`: null for statvfs.
  UpdateCache(std::string dir, std::uint64_t max_package_bytes,
              FreeSpaceProbe free_space = nullptr);
  const std::string& dir() const { return dir_; }

  // The verified package for `expected`, nothing (the cache is emptied where it held anything
  // else), or an error code.
  util::Result<std::optional<Bytes>> load(const ArtifactIdentity& expected) const;
  util::Result<void> clear() const;
  util::Result<void> store(const ArtifactIdentity& identity, const Bytes& package) const;
  // The same without the first verification, for bytes the caller verified a moment ago with
  // this identity's key and signature (the download: verifying 100 MiB twice in a row doubles
  // the wait for nothing).
  util::Result<void> store_verified(const ArtifactIdentity& identity, const Bytes& package) const;

 private:
  std::string dir_;
  std::uint64_t max_package_bytes_;
  FreeSpaceProbe free_space_;
};

}  // namespace desktop_updater::cache
