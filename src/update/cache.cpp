/*
 * Keeps one signed update package on disk beside a manifest that says which artifact it is.
 * Storing checks the signature and the free space, empties the directory, then writes the package
 * before the manifest, so a manifest in place means the package was completed. Loading drops
 * partial files, compares the manifest with the expected identity and verifies the signature again
 * before handing out the bytes. Absent, unusable or mismatched files empty the cache and count as
 * a miss, while a read error is reported and leaves manifest and package in place.
 */
#include "update/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/update_target.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/json_strict.h"
#include "util/minisign.h"
#include "util/utf8_text.h"

namespace desktop_updater::cache {
namespace {

// clear() lists these four names one by one, so a file added here must be added there too.
constexpr const char* kManifest = "manifest.json";
constexpr const char* kPackage = "package";
constexpr const char* kPackagePartial = "package.partial";
constexpr const char* kManifestPartial = "manifest.partial";

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }

util::Result<void> remove_cache_file(const std::string& dir, const char* name) {
  // A file or directory that is already gone counts as removed, which lets clear() run on a cache
  // that was never created.
  if (::unlink(join(dir, name).c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return util::fail(cache_io_error_code(errno_code(errno), "update_cache_remove_failed"));
}

// A cache file read whole: absent, not a plain file (or over the cap), the bytes, or an error.
struct ReadOutcome {
  // load treats Missing and Unusable alike, as a miss that resets the cache; only Failed is passed
  // on as an error.
  enum Kind { Missing, Unusable, Read, Failed } kind = Missing;
  Bytes bytes;
  std::error_code error;
};

// No symbolic links, no FIFOs or devices (opening one must not block while `busy` is held),
// and nothing larger than the cap.
ReadOutcome read_cache_file(const std::string& dir, const char* name, std::uint64_t cap) {
  ReadOutcome out;
  // O_NOFOLLOW turns a link in the last path component into ELOOP, reported as Unusable below.
  // O_NONBLOCK lets the open of a FIFO return at once, so that the file type check can refuse it.
  util::Fd fd(::open(join(dir, name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    if (errno == ELOOP) return {ReadOutcome::Unusable, {}, {}};
    return {ReadOutcome::Failed, {}, errno_code(errno)};
  }
  struct stat st {};
  // The type and size come from the open descriptor, not the path, so they describe the very file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return {ReadOutcome::Failed, {}, errno_code(errno)};
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap)
    return {ReadOutcome::Unusable, {}, {}};
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // With 10 bytes sized and a cap of 100, the loop reads 10 and then probes for one more. End of
  // file finishes the read; an extra byte makes 11 and the buffer grows to 23. A file that shrank
  // ends the loop early and the final resize trims the buffer.
  for (;;) {
    if (got == out.bytes.size()) {
      // The file may have grown since fstat: one more byte means it is over what was sized.
      std::uint8_t extra;
      auto n = util::read_some(fd.get(), &extra, 1);
      if (!n) return {ReadOutcome::Failed, {}, errno_code(n.error())};
      if (*n == 0) break;
      if (out.bytes.size() >= cap) return {ReadOutcome::Unusable, {}, {}};
      out.bytes.push_back(extra);
      // The size was below the cap before the push, so the capped value never cuts off the byte
      // just added.
      out.bytes.resize(std::min<std::uint64_t>(cap, out.bytes.size() * 2 + 1));
      ++got;
      continue;
    }
    auto n = util::read_some(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (!n) return {ReadOutcome::Failed, {}, errno_code(n.error())};
    if (*n == 0) break;
    got += *n;
  }
  out.bytes.resize(got);
  out.kind = ReadOutcome::Read;
  return out;
}

std::expected<void, std::error_code> write_synced_file(const std::string& dir, const char* name,
                                                       std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses a leftover file of the same name, so partial files must be removed before a
  // store; store_verified does this through clear().
  util::Fd fd(
      ::open(join(dir, name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_code(errno));
  if (auto w = util::write_all(fd.get(), bytes); !w) return std::unexpected(errno_code(w.error()));
  // The data is flushed before the caller renames the file, so that after a crash the final name
  // does not stand for contents that never reached the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_code(errno));
  // Closed by hand because a close error still has to fail the write.
  if (fd.close() != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, std::error_code> write_cache_entry(const std::string& dir, const Bytes& package,
                                                       std::string_view manifest) {
  // The order matters: package first, manifest last. A stop between the two renames leaves a
  // package without a manifest, which load discards as a miss.
  if (auto w = write_synced_file(dir, kPackagePartial, package); !w) return w;
  if (::rename(join(dir, kPackagePartial).c_str(), join(dir, kPackage).c_str()) != 0)
    return std::unexpected(errno_code(errno));
  if (auto w = write_synced_file(
          dir, kManifestPartial,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                        manifest.size()));
      !w)
    return w;
  if (::rename(join(dir, kManifestPartial).c_str(), join(dir, kManifest).c_str()) != 0)
    return std::unexpected(errno_code(errno));
  // Flushing the directory makes the renames themselves durable; syncing the files does not cover
  // their directory entries.
  util::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return std::unexpected(errno_code(errno));
  if (::fsync(d.get()) != 0) return std::unexpected(errno_code(errno));
  if (d.close() != 0) return std::unexpected(errno_code(errno));
  return {};
}

// Creates the directory and its missing parents, owner-only: the package waits there for
// the install.
std::expected<void, std::error_code> create_dirs_private(const std::string& dir) {
  std::string path;
  std::size_t pos = 0;
  // Each round takes a longer prefix: /a/b gives /a, then /a/b when find returns npos, which also
  // ends the loop. Searching from pos + 1 steps over the leading slash.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    // EEXIST is also returned for a plain file, which is why the stat after the loop checks that
    // the result is a directory. Existing directories keep their mode.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_code(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_code(ENOTDIR));
  return {};
}

}  // namespace

std::string ArtifactIdentity::to_json() const {
  // The keys keep this insertion order. The text is both the manifest and the input of id(), so
  // reordering or renaming a field changes the ids.
  const util::OrderedJson fields = {
      {"version", version}, {"target", target},       {"os", os},
      {"arch", arch},       {"signature", signature}, {"public_key", public_key}};
  return fields.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

std::string ArtifactIdentity::id() const { return util::hex_encode_lower(util::sha256(to_json())); }

// Accepts an object with the six named keys or an array of six strings in the same order. An array
// of five fails with "invalid length 5, expected 6 elements".
util::Result<ArtifactIdentity> parse_identity(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail(parsed.error());
  const util::Json& v = *parsed;
  ArtifactIdentity id;
  // This array and kKeys are parallel, and the index links a key to its member, so both must
  // change together.
  std::string* fields[] = {&id.version, &id.target,    &id.os,
                           &id.arch,    &id.signature, &id.public_key};
  static constexpr const char* kKeys[] = {"version", "target",    "os",
                                          "arch",    "signature", "public_key"};
  if (v.is_array()) {
    if (v.size() != 6)
      return util::fail("invalid length " + std::to_string(v.size()) + ", expected 6 elements");
    for (std::size_t i = 0; i < 6; ++i) {
      if (!v[i].is_string())
        return util::fail("invalid type: " + util::describe_type(v[i]) + ", expected a string");
      *fields[i] = v[i].get<std::string>();
    }
    return id;
  }
  util::ObjectReader reader(v, "struct ArtifactIdentity");
  if (auto ok = reader.require_object(); !ok) return util::fail(ok.error());
  for (std::size_t i = 0; i < 6; ++i) *fields[i] = TRY(reader.string(kKeys[i]));
  return id;
}

util::Result<std::string> decode_signature_text(std::string_view field) {
  auto bytes = util::base64_decode(field);
  if (!bytes) return util::fail("update_signature_invalid_encoding");
  std::string text(bytes->begin(), bytes->end());
  if (!util::utf8_text::is_valid(text)) return util::fail("update_signature_invalid_utf8");
  return text;
}

util::Result<void> verify_update_signature(const ArtifactIdentity& identity, const Bytes& package) {
  // The key is decoded and parsed before the signature, so when both are malformed the key's error
  // is the one reported.
  const std::string key_text = TRY(decode_signature_text(identity.public_key));
  auto key = util::minisign::parse_public_key(key_text);
  if (!key) return util::fail("update_signature_invalid_key");
  const std::string sig_text = TRY(decode_signature_text(identity.signature));
  auto sig = util::minisign::parse_signature(sig_text);
  if (!sig) return util::fail("update_signature_invalid");
  if (!util::minisign::verify(*key, *sig, package))
    return util::fail("update_signature_verification_failed");
  return {};
}

std::string cache_io_error_code(std::error_code error, std::string_view fallback) {
  // Only a full disk keeps its own code, whichever operation hit it; other errors take the
  // caller's fallback.
  if (error == std::errc::no_space_on_device) return "update_cache_no_space";
  return std::string(fallback);
}

UpdateCache::UpdateCache(std::string dir, std::uint64_t max_package_bytes,
                         FreeSpaceProbe free_space)
    : dir_(std::move(dir)),
      max_package_bytes_(max_package_bytes),
      free_space_(std::move(free_space)) {
  if (!free_space_) free_space_ = platform::update_target::available_bytes;
}

util::Result<void> UpdateCache::clear() const {
  // The manifest goes first. If a later removal fails, the remaining package has no manifest and
  // cannot be loaded.
  for (const char* name : {kManifest, kPackage, kPackagePartial, kManifestPartial})
    TRY(remove_cache_file(dir_, name));
  return {};
}

util::Result<std::optional<Bytes>> UpdateCache::load(const ArtifactIdentity& expected) const {
  auto reset = [this]() -> util::Result<std::optional<Bytes>> {
    TRY(clear());
    return std::optional<Bytes>();
  };
  // Partial files come from an interrupted store and are never read, so they go before anything
  // else is looked at.
  TRY(remove_cache_file(dir_, kPackagePartial));
  TRY(remove_cache_file(dir_, kManifestPartial));

  auto manifest = read_cache_file(dir_, kManifest, kMaxManifestBytes);
  // A read error does not clear the cache, so a later load can still find the entry.
  if (manifest.kind == ReadOutcome::Failed)
    return util::fail(cache_io_error_code(manifest.error, "update_cache_read_failed"));
  if (manifest.kind != ReadOutcome::Read) return reset();
  auto identity = parse_identity(std::string_view(
      reinterpret_cast<const char*>(manifest.bytes.data()), manifest.bytes.size()));
  // A manifest that does not parse is handled like one for another artifact: the cache is emptied
  // and the caller sees a miss.
  if (!identity || *identity != expected) return reset();

  auto package = read_cache_file(dir_, kPackage, max_package_bytes_);
  if (package.kind == ReadOutcome::Failed)
    return util::fail(cache_io_error_code(package.error, "update_cache_read_failed"));
  if (package.kind != ReadOutcome::Read) return reset();
  // Unlike the other mismatches, a bad signature both clears the cache and returns its error. If
  // clearing fails, that error is returned instead.
  if (auto verified = verify_update_signature(expected, package.bytes); !verified) {
    TRY(clear());
    return util::fail(verified.error());
  }
  return std::optional<Bytes>(std::move(package.bytes));
}

util::Result<void> UpdateCache::store(const ArtifactIdentity& identity,
                                      const Bytes& package) const {
  TRY(verify_update_signature(identity, package));
  return store_verified(identity, package);
}

// The signature is not checked here; the caller must have verified the package, as store does.
util::Result<void> UpdateCache::store_verified(const ArtifactIdentity& identity,
                                               const Bytes& package) const {
  if (auto created = create_dirs_private(dir_); !created)
    return util::fail(cache_io_error_code(created.error(), "update_cache_write_failed"));
  auto available = free_space_(dir_);
  if (!available)
    return util::fail(cache_io_error_code(available.error(), "update_cache_write_failed"));
  // The sum saturates. With a margin m, a size of UINT64_MAX - m + 1 would wrap to 0 and pass the
  // space check.
  const std::uint64_t needed = package.size() > UINT64_MAX - kStoreSpaceMargin
                                   ? UINT64_MAX
                                   : package.size() + kStoreSpaceMargin;
  // Refusing before clear() keeps the old entry. The space that entry occupies is therefore not
  // counted as available.
  if (*available < needed) return util::fail("update_cache_no_space");
  TRY(clear());
  const std::string manifest = identity.to_json();
  // Whatever a failed write left behind is removed. The result of that cleanup is dropped so that
  // the caller sees the write error.
  if (auto written = write_cache_entry(dir_, package, manifest); !written) {
    (void)clear();
    return util::fail(cache_io_error_code(written.error(), "update_cache_write_failed"));
  }
  return {};
}

}  // namespace desktop_updater::cache
