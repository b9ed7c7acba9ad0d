// The embedded web interface: Brotli-compressed files keyed by URL path ("/index.html"),
// the script hashes every page's policy admits, and the extra hashes of single pages.
// Read-only; any thread may read it without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_format.h"

namespace context {

using AssetBytes = std::vector<std::uint8_t>;

// Decompresses one Brotli stream through 4096-byte buffers; nothing for a corrupt or
// truncated stream, or one followed by stray bytes.
std::optional<AssetBytes> brotli_decompress(std::span<const unsigned char> compressed);

class AssetTable {
 public:
  struct Item {
    std::string_view key;
    std::span<const unsigned char> compressed;
  };

  // A table over bytes that stay where they are (the executable's own data), checked once.
  static std::expected<AssetTable, std::string> open(std::span<const unsigned char> table);
  // A table that keeps its bytes alive itself (built at run time, as in tests).
  static std::expected<AssetTable, std::string> open(
      std::shared_ptr<const std::vector<unsigned char>> table);

  // The file's bytes, decompressed afresh; nothing for a key not in the table or a value
  // that does not decompress.
  std::optional<AssetBytes> get(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }
  // The global hashes in stored order, then the page's own when it has any.
  std::vector<std::string_view> script_hashes(std::string_view page_key) const;

  // Every key with its compressed bytes, in slot order; `index` below size().
  std::size_t size() const;
  Item at(std::size_t index) const;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const AssetTable* table, std::size_t index) : table_(table), index_(index) {}
    Item operator*() const { return table_->at(index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      auto copy = *this;
      ++index_;
      return copy;
    }
    bool operator==(const iterator& other) const = default;

   private:
    const AssetTable* table_ = nullptr;
    std::size_t index_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  AssetTable() = default;
  std::expected<void, std::string> check() const;
  template <class T>
  T load(std::uint64_t offset) const;
  template <class Entry>
  std::optional<Entry> lookup(const asset_format::MapHeader& map, std::string_view key) const;
  std::optional<asset_format::FileEntry> find(std::string_view key) const;
  std::string_view text(std::uint64_t offset, std::uint64_t length) const;

  std::span<const unsigned char> bytes_;
  std::shared_ptr<const void> keep_alive_;
  asset_format::Header header_{};
};

}  // namespace context
