/*
 * Opens zip archives through libzip and hands out entry records and inflated bytes. Both ways of
 * opening go through one helper, which settles who owns the libzip source and error, and an
 * Archive then holds the resulting handle. Entries are addressed by index: a record is looked up
 * by it, and a reader opened by it is drained in a loop when the whole entry is wanted. Failures
 * come back as values carrying libzip's text.
 */
#include "util/zip_reader.h"

#include <zip.h>

#include <utility>

namespace util::zip {

std::optional<std::uint32_t> Entry::unix_mode() const {
  // On Unix the upper 16 bits of the external attributes hold the mode: 0x81A40000 gives 0x81A4,
  // octal 100644, a regular file with rw-r--r--.
  if (!attributes || attributes->host != ZIP_OPSYS_UNIX) return std::nullopt;
  return attributes->external >> 16;
}

// The moved-from reader is left null, so its destructor skips the close and the handle is closed
// once.
EntryReader::EntryReader(EntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)) {}
EntryReader::~EntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}
std::expected<std::size_t, std::string> EntryReader::read(std::span<std::uint8_t> buffer) {
  // Zero means the end of the data and a negative count an error, whose text libzip keeps on the
  // file handle, not on the archive.
  const zip_int64_t n = zip_fread(file_, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(std::string(zip_file_strerror(file_)));
  return static_cast<std::size_t>(n);
}

namespace {
// Opens the archive over the source `make_source` creates (null: the source itself failed).
template <class MakeSource>
std::expected<::zip*, Archive::OpenError> open_over(MakeSource make_source,
                                                    Archive::Options options) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = make_source(&error);
  if (source == nullptr) {
    // The text is copied out first because it belongs to the error object, which zip_error_fini
    // clears.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(Archive::OpenError{true, std::move(text)});
  }
  ::zip* archive = zip_open_from_source(
      source, ZIP_RDONLY | (options.check_consistency ? ZIP_CHECKCONS : 0), &error);
  // libzip takes over the source only when the open succeeds; after a failure it is still ours to
  // free.
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(Archive::OpenError{false, std::move(text)});
  }
  zip_error_fini(&error);
  return archive;
}
}  // namespace

std::expected<Archive, Archive::OpenError> Archive::open_buffer(std::span<const std::uint8_t> bytes,
                                                                Options options) {
  auto archive = open_over(
      [&](zip_error_t* error) {
        // The 0 tells libzip not to free the buffer, which stays the caller's.
        return zip_source_buffer_create(bytes.data(), bytes.size(), 0, error);
      },
      options);
  if (!archive) return std::unexpected(std::move(archive).error());
  return Archive(*archive);
}

std::expected<Archive, Archive::OpenError> Archive::open_file(const std::string& path,
                                                              Options options) {
  auto archive = open_over(
      [&](zip_error_t* error) { return zip_source_file_create(path.c_str(), 0, -1, error); },
      options);
  if (!archive) return std::unexpected(std::move(archive).error());
  return Archive(*archive);
}

Archive::Archive(Archive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
Archive::~Archive() {
  // Read-only: nothing to write back.
  if (archive_ != nullptr) zip_discard(archive_);
}

std::optional<std::uint64_t> Archive::size() const {
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  if (count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

std::expected<Entry, std::string> Archive::entry(std::uint64_t index, Names names) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, names == Names::Raw ? ZIP_FL_ENC_RAW : 0, &st) != 0)
    return std::unexpected(error_text());
  // The valid bits say which fields libzip filled in. A missing name or size stays none, while a
  // missing compressed size, method or time keeps its default of 0.
  Entry e;
  e.index = index;
  if ((st.valid & ZIP_STAT_NAME) && st.name != nullptr) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) e.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
  if (st.valid & ZIP_STAT_MTIME) e.mtime = st.mtime;
  zip_uint8_t host = 0;
  zip_uint32_t external = 0;
  // Unreadable attributes do not fail the lookup; the entry just has none.
  if (zip_file_get_external_attributes(archive_, index, 0, &host, &external) == 0)
    e.attributes = Attributes{host, external};
  return e;
}

std::expected<EntryReader, std::string> Archive::open_entry(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return std::unexpected(error_text());
  return EntryReader(file);
}

std::expected<std::string, Archive::ReadError> Archive::read_entry(std::uint64_t index,
                                                                   std::size_t limit) const {
  auto in = open_entry(index);
  if (!in) return std::unexpected(ReadError{ReadFailure::Open, std::move(in).error()});
  std::string out;
  std::uint8_t buffer[65536];
  for (;;) {
    auto n = in->read(buffer);
    if (!n) return std::unexpected(ReadError{ReadFailure::Damaged, std::move(n).error()});
    // Success is returned only on a read of 0, the point by which libzip has checked the CRC of
    // the inflated data.
    if (*n == 0) return out;
    // out never grows past limit, so the subtraction cannot wrap. With a limit of 100000, a first
    // read of 65536 leaves 34464: a second of 34464 still fits, one more byte is refused before
    // being appended.
    if (*n > limit - out.size())
      return std::unexpected(
          ReadError{ReadFailure::TooLarge, "more than " + std::to_string(limit) + " bytes"});
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

std::string Archive::error_text() const { return zip_strerror(archive_); }

}  // namespace util::zip
