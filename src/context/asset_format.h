// The byte layout of the embedded asset table, shared by the build-time embedder
// (tools/embed_assets) and the run-time reader (asset_table). Header-only and free of
// dependencies so the host tool can use it without the rest of the shell.
//
// Layout: Header at offset 0, then index regions, then key and hash texts, then the
// Brotli-compressed values. Offsets are from the start of the table; integers are native
// (little-endian) and every index record is 8-byte aligned.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace context::asset_format {

static_assert(std::endian::native == std::endian::little, "the table is written little-endian");

inline constexpr char kMagic[8] = {'T', 'V', 'A', 'S', 'S', 'E', 'T', '1'};

// One perfect-hash map: `count` records at `entries_offset`, placed by `bucket_count`
// displacement pairs at `buckets_offset`.
struct MapHeader {
  std::uint64_t seed;
  std::uint32_t count;
  std::uint32_t bucket_count;
  std::uint64_t buckets_offset;
  std::uint64_t entries_offset;
};

struct Header {
  char magic[8];
  std::uint64_t total_size;
  MapHeader files;
  MapHeader pages;
  std::uint64_t globals_offset;  // HashRef[global_count]
  std::uint32_t global_count;
  std::uint32_t reserved;
};

struct Bucket {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct FileEntry {
  std::uint64_t key_offset;
  std::uint64_t value_offset;
  std::uint64_t value_length;
  std::uint32_t key_length;
  std::uint32_t reserved;
};

struct PageEntry {
  std::uint64_t key_offset;
  std::uint64_t hashes_offset;  // HashRef[hash_count]
  std::uint32_t key_length;
  std::uint32_t hash_count;
};

struct HashRef {
  std::uint64_t offset;
  std::uint32_t length;
  std::uint32_t reserved;
};

struct KeyHash {
  std::uint32_t bucket;  // reduced modulo the bucket count
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// One pass over the key; the three parts come from the one 64-bit state.
constexpr KeyHash hash_key(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  std::uint64_t a = mix64(h);
  std::uint64_t b = mix64(h ^ 0x9e3779b97f4a7c15ull);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

constexpr std::uint32_t slot_of(const KeyHash& h, Bucket d, std::uint32_t count) {
  return static_cast<std::uint32_t>((std::uint64_t{d.d2} + std::uint64_t{h.f1} * d.d1 + h.f2) %
                                    count);
}

}  // namespace context::asset_format
