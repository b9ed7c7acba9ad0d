// Reading zip archives with libzip: the archive, its entries and an entry's bytes, each owned
// and closed once. Checks on names, sizes and modes stay with each caller, as do their error
// texts: failures here carry libzip's own words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>

struct zip;
struct zip_file;

namespace util::zip {

enum class Names {
  Decoded,  // names as libzip gives them: CP437 turned into UTF-8 unless flagged UTF-8
  Raw,      // the bytes the archive stores
};

struct Attributes {
  std::uint8_t host = 0;  // the "made by" system: 0 MS-DOS, 3 Unix, ...
  std::uint32_t external = 0;
};

struct Entry {
  std::uint64_t index = 0;
  std::optional<std::string> name;  // none when the archive gives none
  std::optional<std::uint64_t> size;
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
  std::optional<Attributes> attributes;  // none when they could not be read
  // A name ending in '/' is a directory's.
  bool is_directory() const { return name && !name->empty() && name->back() == '/'; }
  // The mode bits an archive made on Unix stores (type included); none from other systems.
  std::optional<std::uint32_t> unix_mode() const;
};

// One entry opened for reading its inflated bytes.
class EntryReader {
 public:
  EntryReader(EntryReader&& other) noexcept;
  EntryReader& operator=(EntryReader&&) = delete;
  ~EntryReader();
  // Up to buffer.size() bytes, 0 at the end; libzip's message when the data is damaged.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);

 private:
  friend class Archive;
  explicit EntryReader(zip_file* file) : file_(file) {}
  zip_file* file_;
};

class Archive {
 public:
  struct Options {
    bool check_consistency = false;  // ZIP_CHECKCONS: refuse archives whose records disagree
  };
  struct OpenError {
    bool source = false;  // the bytes or the file could not even be given to libzip
    std::string text;     // libzip's words
  };
  // Opens `bytes` without copying them: they must outlive the archive.
  static std::expected<Archive, OpenError> open_buffer(std::span<const std::uint8_t> bytes,
                                                       Options options);
  static std::expected<Archive, OpenError> open_file(const std::string& path, Options options);
  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&&) = delete;
  ~Archive();

  // The number of entries; none when the archive cannot tell.
  std::optional<std::uint64_t> size() const;
  // The entry's directory record; the error is libzip's.
  std::expected<Entry, std::string> entry(std::uint64_t index, Names names) const;
  std::expected<EntryReader, std::string> open_entry(std::uint64_t index) const;
  // The whole entry, refused once more than `limit` bytes come out.
  enum class ReadFailure { Open, Damaged, TooLarge };
  struct ReadError {
    ReadFailure failure;
    std::string text;
  };
  std::expected<std::string, ReadError> read_entry(std::uint64_t index, std::size_t limit) const;
  // libzip's text for the last failure on this archive.
  std::string error_text() const;

 private:
  explicit Archive(::zip* archive) : archive_(archive) {}
  ::zip* archive_;
};

}  // namespace util::zip
