/*
 * Packs a built web folder into one binary table. read_dist loads the files, and build_table sorts
 * them, compresses them on several threads and hashes their scripts. assemble_table then lays out
 * a header, two hash maps, the hash texts, the keys and the compressed bytes, linked by offsets
 * from the start. place gives each key a slot of its own, so a reader using the same functions
 * from the asset format finds an entry without probing. Sorting and fixed seeds keep the layout
 * independent of thread timing.
 */
#include "table_writer.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "context/asset_format.h"

namespace embed_assets {
namespace fmt = context::asset_format;
namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefix must be given in lower case, since only the text is lowered. "at" must not lie past
// the end of the text, or the subtraction wraps round.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at)
    if (starts_with_nocase(text, at, needle)) return at;
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads a start tag's attributes from just after its name; returns the position after ">"
// and whether a "src" attribute is present.
std::pair<std::size_t, bool> scan_start_tag(std::string_view html, std::size_t at) {
  bool has_src = false;
  while (at < html.size()) {
    while (at < html.size() && (is_space(html[at]) || html[at] == '/')) ++at;
    if (at >= html.size()) break;
    if (html[at] == '>') return {at + 1, has_src};
    // Each round moves forward: it consumes a name, or at least the "=" when the name is empty.
    std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' &&
           html[at] != '/')
      ++at;
    std::string name(html.substr(name_start, at - name_start));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    // Only the name counts, so SRC, an empty src and one without a value all mark the script as
    // external.
    if (name == "src") has_src = true;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at < html.size() && html[at] == '=') {
      ++at;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        // Jumps to the matching quote, so a ">" inside a quoted value does not end the tag. An
        // unclosed quote runs to the end of the text and gives npos.
        std::size_t close = html.find(html[at], at + 1);
        at = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  // The text ended inside the tag; the caller takes npos as a sign to stop.
  return {std::string_view::npos, has_src};
}

// The HTML parser turns CR LF and lone CR into LF before a script's text is hashed.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a pair so that it yields one newline: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Formats that carry their own compression gain nothing from a slow Brotli pass.
int quality_for(std::string_view key, int quality) {
  static constexpr std::string_view kPacked[] = {".png",  ".jpg",  ".jpeg",  ".webp", ".gif",
                                                 ".avif", ".woff", ".woff2", ".mp3",  ".mp4",
                                                 ".webm", ".zip",  ".gz",    ".br"};
  for (std::string_view ext : kPacked)
    if (key.ends_with(ext)) return std::min(quality, 1);
  return quality;
}

std::expected<std::vector<unsigned char>, std::string> compress(
    const std::vector<unsigned char>& in, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  // A bound of 0 means the library could not give one, so a guess is used; if it is too small, the
  // encoder reports failure.
  if (size == 0) size = in.size() + 1024;
  std::vector<unsigned char> out(size);
  // size goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // resize below.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             in.data(), &size, out.data()))
    return std::unexpected(std::string("brotli compression failed"));
  out.resize(size);
  return out;
}

// Places every key in its own slot: keys are grouped into buckets by one part of their hash,
// and each bucket, largest first, gets the first displacement pair that moves all its keys
// to free slots. A seed whose hashes cannot be separated is replaced by the next.
struct Placement {
  std::uint64_t seed = 0;
  // Indexed by bucket number. An empty bucket keeps the pair {0, 0}.
  std::vector<fmt::Bucket> buckets;
  std::vector<std::uint32_t> slots;  // per key
};

// Keys must be distinct: equal ones hash alike under every seed and could never be separated,
// which is why assemble_table rejects duplicates first. There are exactly as many slots as keys,
// so the finished table has no gaps.
std::expected<Placement, std::string> place(const std::vector<std::string_view>& keys) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  Placement out;
  if (n == 0) return out;
  // Aims at four keys a bucket, rounded up: 9 keys give (9 + 3) / 4 = 3 buckets.
  const std::uint32_t bucket_count = std::max<std::uint32_t>(1, (n + 3) / 4);
  std::vector<fmt::KeyHash> hashes(n);
  for (std::uint64_t attempt = 1; attempt <= 64; ++attempt) {
    // The seeds follow a fixed sequence, so the same keys get the same placement in each build.
    const std::uint64_t seed = fmt::mix64(attempt);
    std::vector<std::vector<std::uint32_t>> members(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) {
      hashes[i] = fmt::hash_key(keys[i], seed);
      members[hashes[i].bucket % bucket_count].push_back(i);
    }
    std::vector<std::uint32_t> order(bucket_count);
    for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
    // Large buckets need several free slots at once and so go first, while the table is still
    // empty. The stable sort keeps buckets of equal size in index order, so the outcome is
    // repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return members[a].size() > members[b].size(); });
    std::vector<bool> taken(n, false);
    std::vector<fmt::Bucket> buckets(bucket_count, fmt::Bucket{0, 0});
    std::vector<std::uint32_t> slots(n);
    std::vector<std::uint32_t> trial;
    bool placed_all = true;
    for (std::uint32_t b : order) {
      if (members[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          trial.clear();
          bool ok = true;
          for (std::uint32_t key : members[b]) {
            std::uint32_t slot = fmt::slot_of(hashes[key], {d1, d2}, n);
            // The trial list catches two keys of this bucket landing on one slot, which taken
            // cannot show, as it is updated only once the whole bucket fits.
            if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) {
              ok = false;
              break;
            }
            trial.push_back(slot);
          }
          if (!ok) continue;
          buckets[b] = {d1, d2};
          for (std::size_t k = 0; k < trial.size(); ++k) {
            taken[trial[k]] = true;
            // trial was filled in the order of members[b], so position k means the same key in
            // both.
            slots[members[b][k]] = trial[k];
          }
          placed = true;
        }
      }
      // All n * n displacement pairs failed for this bucket, so the attempt is dropped whole and
      // the next seed starts with fresh vectors.
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) {
      out.seed = seed;
      out.buckets = std::move(buckets);
      out.slots = std::move(slots);
      return out;
    }
  }
  return std::unexpected(std::string("no perfect hash found for the asset keys"));
}

// A growing byte buffer addressed by offsets, which stay valid when the storage moves. Space for
// structures is reserved first and filled in with put once their values are known; text and file
// bytes are simply appended.
class Writer {
 public:
  // Pads to a multiple of 8 before handing out zeroed space, so with 13 bytes written the block
  // starts at 16. append does not pad.
  std::uint64_t reserve(std::uint64_t bytes) {
    while (out_.size() % 8 != 0) out_.push_back(0);
    std::uint64_t at = out_.size();
    out_.resize(out_.size() + bytes, 0);
    return at;
  }
  std::uint64_t append(std::string_view text) {
    std::uint64_t at = out_.size();
    out_.insert(out_.end(), text.begin(), text.end());
    return at;
  }
  std::uint64_t append(const std::vector<unsigned char>& bytes) {
    std::uint64_t at = out_.size();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return at;
  }
  template <class T>
  void put(std::uint64_t at, const T& value) {
    // The range must have been reserved before; put neither grows the buffer nor checks bounds.
    std::memcpy(out_.data() + at, &value, sizeof value);
  }
  std::vector<unsigned char> take() { return std::move(out_); }
  std::uint64_t size() const { return out_.size(); }

 private:
  std::vector<unsigned char> out_;
};

}  // namespace

std::expected<std::vector<SourceFile>, std::string> read_dist(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec))
    return std::unexpected("web dist is not a directory: " + dist.string());
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dist, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected("cannot read web dist " + dist.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot read web dist " + dist.string() + ": " + ec.message());
    // A link to a regular file counts as one and is read, but linked folders are not entered with
    // these options.
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return std::unexpected("cannot read " + it->path().string());
    SourceFile file;
    // Keys look like URL paths: "assets/app.js" below the folder becomes "/assets/app.js", with
    // forward slashes on every platform.
    file.key = "/" + it->path().lexically_relative(dist).generic_string();
    file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + it->path().string());
    files.push_back(std::move(file));
  }
  // Directories are listed in no fixed order, so sorting makes the result repeatable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return files;
}

// Returns the bodies of scripts without a src, as views into html, which must outlive them. On an
// unclosed comment, tag or script the scan stops and keeps what it has found so far.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    // Comments are skipped whole, so a script tag inside one is not reported.
    if (html.compare(at, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", at + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    // 7 is the length of "<script". The character after it must end the name, which rules out a
    // tag such as "<scripts>".
    if (!starts_with_nocase(html, at, "<script") || at + 7 >= html.size() ||
        !(is_space(html[at + 7]) || html[at + 7] == '>' || html[at + 7] == '/')) {
      ++at;
      continue;
    }
    auto [body, has_src] = scan_start_tag(html, at + 7);
    if (body == std::string_view::npos) break;
    std::size_t close = find_nocase(html, body, "</script");
    if (close == std::string_view::npos) break;
    if (!has_src) out.push_back(html.substr(body, close - body));
    // Continues at the closing tag, so a "<" inside the script body is never taken for markup.
    at = close;
  }
  return out;
}

// Returns the quoted form that a Content-Security-Policy header uses for a script hash.
std::string script_hash(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // 32 digest bytes need 4 * 11 = 44 Base64 characters, plus one for the terminating zero the
  // encoder writes. The returned length leaves that zero out.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

std::expected<std::vector<unsigned char>, std::string> assemble_table(
    std::vector<CompressedFile> files, std::vector<std::string> global_hashes,
    std::vector<PageHashes> pages) {
  std::vector<std::string_view> file_keys, page_keys;
  for (const auto& f : files) file_keys.push_back(f.key);
  for (const auto& p : pages) page_keys.push_back(p.key);
  for (auto* keys : {&file_keys, &page_keys}) {
    // Sorts a copy, because the original order ties each key to its file or page through the
    // slots.
    std::vector<std::string_view> sorted = *keys;
    std::sort(sorted.begin(), sorted.end());
    if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
      return std::unexpected("duplicate asset key " + std::string(*dup));
  }
  auto file_place = place(file_keys);
  if (!file_place) return std::unexpected(file_place.error());
  auto page_place = place(page_keys);
  if (!page_place) return std::unexpected(page_place.error());

  Writer w;
  fmt::Header header{};
  std::memcpy(header.magic, fmt::kMagic, sizeof fmt::kMagic);
  // Reserved first so that the header sits at offset 0, but written last, when the offsets and the
  // total size are known.
  const std::uint64_t header_at = w.reserve(sizeof header);
  auto map_header = [&](const Placement& p, std::size_t count, std::size_t entry_size) {
    fmt::MapHeader m{};
    m.seed = p.seed;
    m.count = static_cast<std::uint32_t>(count);
    m.bucket_count = static_cast<std::uint32_t>(p.buckets.size());
    // The bucket array and the entry array each get an aligned block. Entries stay zeroed here and
    // are filled in by slot further down.
    m.buckets_offset = w.reserve(sizeof(fmt::Bucket) * p.buckets.size());
    for (std::size_t b = 0; b < p.buckets.size(); ++b)
      w.put(m.buckets_offset + sizeof(fmt::Bucket) * b, p.buckets[b]);
    m.entries_offset = w.reserve(entry_size * count);
    return m;
  };
  header.files = map_header(*file_place, files.size(), sizeof(fmt::FileEntry));
  header.pages = map_header(*page_place, pages.size(), sizeof(fmt::PageEntry));
  header.global_count = static_cast<std::uint32_t>(global_hashes.size());
  header.globals_offset = w.reserve(sizeof(fmt::HashRef) * global_hashes.size());
  std::vector<std::uint64_t> page_refs;
  for (const auto& p : pages)
    page_refs.push_back(w.reserve(sizeof(fmt::HashRef) * p.hashes.size()));

  auto put_hashes = [&](std::uint64_t at, const std::vector<std::string>& hashes) {
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      // Appends the text now and records where it went; the reference itself goes into the space
      // reserved earlier.
      fmt::HashRef ref{w.append(hashes[i]), static_cast<std::uint32_t>(hashes[i].size()), 0};
      w.put(at + sizeof ref * i, ref);
    }
  };
  put_hashes(header.globals_offset, global_hashes);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    fmt::PageEntry e{};
    e.key_offset = w.append(pages[i].key);
    e.key_length = static_cast<std::uint32_t>(pages[i].key.size());
    e.hashes_offset = page_refs[i];
    e.hash_count = static_cast<std::uint32_t>(pages[i].hashes.size());
    put_hashes(page_refs[i], pages[i].hashes);
    // The position is the slot from place, not i. An entry stored anywhere else would not be found
    // by hashing its key.
    w.put(header.pages.entries_offset + sizeof e * page_place->slots[i], e);
  }
  std::vector<fmt::FileEntry> entries(files.size());
  // Keys are appended in a pass of their own, so they lie together ahead of the file contents
  // instead of scattered between them.
  for (std::size_t i = 0; i < files.size(); ++i) {
    entries[i].key_offset = w.append(files[i].key);
    entries[i].key_length = static_cast<std::uint32_t>(files[i].key.size());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    entries[i].value_offset = w.append(files[i].compressed);
    entries[i].value_length = files[i].compressed.size();
    w.put(header.files.entries_offset + sizeof(fmt::FileEntry) * file_place->slots[i], entries[i]);
  }
  // Must come after the last append, so that it covers the whole table.
  header.total_size = w.size();
  w.put(header_at, header);
  return w.take();
}

std::expected<std::vector<unsigned char>, std::string> build_table(std::vector<SourceFile> files,
                                                                   const TableOptions& options) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // Both vectors get their full size up front, and each worker writes only to the index it drew,
  // so no lock is needed.
  std::vector<CompressedFile> compressed(files.size());
  std::vector<std::string> errors(files.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // fetch_add hands each index to exactly one worker; a worker ends when it draws one past the
    // last file.
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto c = compress(files[i].content, quality_for(files[i].key, options.quality));
      if (c)
        compressed[i] = {files[i].key, std::move(*c)};
      else
        errors[i] = files[i].key + ": " + c.error();
    }
  };
  unsigned threads =
      options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads =
      static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, files.size())));
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs the worker too. With one thread the pool stays
  // empty.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  // Errors are read in key order, so the one reported does not depend on which thread failed
  // first.
  for (const auto& e : errors)
    if (!e.empty()) return std::unexpected(e);

  std::vector<std::string> globals;
  std::vector<PageHashes> pages;
  for (const auto& f : files) {
    std::string_view text(reinterpret_cast<const char*>(f.content.data()), f.content.size());
    // Script files are hashed byte for byte, unlike inline scripts, whose newlines are normalised
    // first.
    if (f.key.ends_with(".js")) globals.push_back(script_hash(text));
    if (f.key.ends_with(".html")) {
      PageHashes page{f.key, {}};
      for (std::string_view script : inline_scripts(text))
        page.hashes.push_back(script_hash(normalize_newlines(script)));
      // Pages without inline scripts get no entry, so a page missing from the map has no hashes of
      // its own.
      if (!page.hashes.empty()) pages.push_back(std::move(page));
    }
  }
  return assemble_table(std::move(compressed), std::move(globals), std::move(pages));
}

}  // namespace embed_assets
