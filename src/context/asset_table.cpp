/*
 * Reads files and script hashes out of one block of bytes without unpacking its index. Opening
 * copies the header and runs check over every offset and slot; after that, lookups hash the key,
 * go straight to one record and compare its key. Values stay Brotli-compressed until get
 * decompresses one. Returned key and hash texts are views into the table's bytes, so those bytes
 * must outlive them.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <cstring>

namespace context {
namespace fmt = asset_format;

namespace {

constexpr std::size_t kBufferSize = 4096;

bool in_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Written without adding offset and length, which could wrap around: offset 8 with a length of
  // 2^64 - 4 would sum to 4 and seem to fit. The subtraction can't wrap because the first test has
  // run.
  return offset <= size && length <= size - offset;
}

}  // namespace

std::optional<AssetBytes> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  AssetBytes out;
  out.reserve(compressed.size());
  std::uint8_t input[kBufferSize];
  std::uint8_t output[kBufferSize];
  std::size_t consumed = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input;
  for (;;) {
    // Refills only when the decoder has used up the last piece; otherwise next_in still points at
    // unread input, which must be kept for the next call.
    if (available_in == 0 && consumed < compressed.size()) {
      available_in = std::min(kBufferSize, compressed.size() - consumed);
      std::memcpy(input, compressed.data() + consumed, available_in);
      consumed += available_in;
      next_in = input;
    }
    std::size_t available_out = kBufferSize;
    std::uint8_t* next_out = output;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder moved next_out past what it wrote. These bytes are taken before the result is
    // looked at, as the final call can deliver output too.
    out.insert(out.end(), output, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stream must end exactly where the value ends; bytes left over count as a failure.
        if (available_in != 0 || consumed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The next round offers an empty output buffer and continues with the same input.
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == compressed.size()) return std::nullopt;  // truncated
        break;
      default:
        return std::nullopt;
    }
  }
}

template <class T>
T AssetTable::load(std::uint64_t offset) const {
  T value;
  // Copied rather than read through a cast pointer, so the bytes need no particular alignment. The
  // caller must know that the whole record lies inside the table.
  std::memcpy(&value, bytes_.data() + offset, sizeof value);
  return value;
}

std::string_view AssetTable::text(std::uint64_t offset, std::uint64_t length) const {
  return {reinterpret_cast<const char*>(bytes_.data() + offset), static_cast<std::size_t>(length)};
}

template <class Entry>
std::optional<Entry> AssetTable::lookup(const fmt::MapHeader& map, std::string_view key) const {
  // An empty map has no buckets either, and the remainders below would divide by zero.
  if (map.count == 0) return std::nullopt;
  fmt::KeyHash h = fmt::hash_key(key, map.seed);
  auto d =
      load<fmt::Bucket>(map.buckets_offset + sizeof(fmt::Bucket) * (h.bucket % map.bucket_count));
  auto entry = load<Entry>(map.entries_offset + sizeof(Entry) * fmt::slot_of(h, d, map.count));
  // The hash leads every string to some slot, even one that was never stored, so only this
  // comparison tells whether the key is present.
  if (text(entry.key_offset, entry.key_length) != key) return std::nullopt;
  return entry;
}

std::optional<fmt::FileEntry> AssetTable::find(std::string_view key) const {
  return lookup<fmt::FileEntry>(header_.files, key);
}

// Every offset is checked once here, so lookups can read without bounds checks, and every
// record must sit in the slot its key hashes to.
std::expected<void, std::string> AssetTable::check() const {
  const std::uint64_t size = bytes_.size();
  // Must come first: open loads header_ only when the table is long enough to hold one.
  if (size < sizeof(fmt::Header)) return std::unexpected("asset table too short");
  if (std::memcmp(header_.magic, fmt::kMagic, sizeof fmt::kMagic) != 0)
    return std::unexpected("asset table has no valid header");
  if (header_.total_size != size) return std::unexpected("asset table size mismatch");

  auto check_map = [&](const fmt::MapHeader& map, std::size_t entry_size, const char* name,
                       auto key_of) -> std::expected<void, std::string> {
    // Records and buckets must both be present or both absent; lookup relies on this when it takes
    // the remainder by bucket_count. The 32-bit counts are widened before multiplying, so the
    // products can't overflow.
    if ((map.count == 0) != (map.bucket_count == 0) ||
        !in_range(map.buckets_offset, std::uint64_t{map.bucket_count} * sizeof(fmt::Bucket),
                  size) ||
        !in_range(map.entries_offset, std::uint64_t{map.count} * entry_size, size))
      return std::unexpected(std::string("asset table ") + name + " index out of range");
    for (std::uint32_t slot = 0; slot < map.count; ++slot) {
      // key_of loads the record and returns where its key lies, and whether everything else it
      // points to is in range.
      auto [key_offset, key_length, ok] = key_of(map.entries_offset + entry_size * slot);
      if (!ok || !in_range(key_offset, key_length, size))
        return std::unexpected(std::string("asset table ") + name + " entry out of range");
      std::string_view key = text(key_offset, key_length);
      fmt::KeyHash h = fmt::hash_key(key, map.seed);
      auto d = load<fmt::Bucket>(map.buckets_offset +
                                 sizeof(fmt::Bucket) * (h.bucket % map.bucket_count));
      // This also rules out duplicate keys: equal keys hash to one slot, so the copy in the other
      // slot fails.
      if (fmt::slot_of(h, d, map.count) != slot)
        return std::unexpected(std::string("asset table ") + name + " entry misplaced");
    }
    return {};
  };
  auto hashes_ok = [&](std::uint64_t offset, std::uint64_t count) {
    // The array itself is checked before its records are loaded, then the text each record points
    // to.
    if (!in_range(offset, count * sizeof(fmt::HashRef), size)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto ref = load<fmt::HashRef>(offset + i * sizeof(fmt::HashRef));
      if (!in_range(ref.offset, ref.length, size)) return false;
    }
    return true;
  };

  auto files = check_map(header_.files, sizeof(fmt::FileEntry), "file", [&](std::uint64_t at) {
    auto e = load<fmt::FileEntry>(at);
    return std::tuple{e.key_offset, std::uint64_t{e.key_length},
                      in_range(e.value_offset, e.value_length, size)};
  });
  if (!files) return files;
  auto pages = check_map(header_.pages, sizeof(fmt::PageEntry), "page", [&](std::uint64_t at) {
    auto e = load<fmt::PageEntry>(at);
    return std::tuple{e.key_offset, std::uint64_t{e.key_length},
                      hashes_ok(e.hashes_offset, e.hash_count)};
  });
  if (!pages) return pages;
  if (!hashes_ok(header_.globals_offset, header_.global_count))
    return std::unexpected("asset table script hashes out of range");
  return {};
}

// The table borrows the caller's bytes and does not copy them; with this overload the caller must
// keep them alive.
std::expected<AssetTable, std::string> AssetTable::open(std::span<const unsigned char> table) {
  AssetTable out;
  out.bytes_ = table;
  if (table.size() >= sizeof(fmt::Header)) out.header_ = out.load<fmt::Header>(0);
  if (auto ok = out.check(); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<AssetTable, std::string> AssetTable::open(
    std::shared_ptr<const std::vector<unsigned char>> table) {
  if (!table) return std::unexpected("asset table missing");
  auto out = open(std::span<const unsigned char>(*table));
  // Moving the pointer leaves the vector in place, so the span taken above stays valid while the
  // table shares ownership.
  if (out) out->keep_alive_ = std::move(table);
  return out;
}

std::optional<AssetBytes> AssetTable::get(std::string_view key) const {
  auto entry = find(key);
  if (!entry) return std::nullopt;
  // The subspan needs no test because check confirmed the value's range on opening.
  return brotli_decompress(bytes_.subspan(entry->value_offset, entry->value_length));
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view page_key) const {
  auto page = lookup<fmt::PageEntry>(header_.pages, page_key);
  std::vector<std::string_view> out;
  out.reserve(header_.global_count + (page ? page->hash_count : 0));
  auto append = [&](std::uint64_t offset, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      auto ref = load<fmt::HashRef>(offset + i * sizeof(fmt::HashRef));
      out.push_back(text(ref.offset, ref.length));
    }
  };
  // Global hashes come first, then the page's own. An unknown page gets just the global ones,
  // which AssetServer recognises by the count.
  append(header_.globals_offset, header_.global_count);
  if (page) append(page->hashes_offset, page->hash_count);
  return out;
}

std::size_t AssetTable::size() const { return header_.files.count; }

AssetTable::Item AssetTable::at(std::size_t index) const {
  // The index must be below size(); it is not checked here. Items come in slot order, which
  // follows the hash and not the key's alphabet, and their values are still compressed.
  auto e = load<fmt::FileEntry>(header_.files.entries_offset + sizeof(fmt::FileEntry) * index);
  return {text(e.key_offset, e.key_length), bytes_.subspan(e.value_offset, e.value_length)};
}

}  // namespace context
