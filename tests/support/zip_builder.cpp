/*
 * Builds zip archives in memory through libzip. build_zip opens an archive over a growable buffer
 * source, adds the entries, closes the archive so that libzip writes it out, then reopens the same
 * source and reads the finished bytes back.
 */
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace test_support {

// The Unix mode sits in the upper 16 bits of the external attributes: 0100644 is 0x81A4 and gives
// 0x81A40000.
std::pair<std::uint8_t, std::uint32_t> unix_attributes(std::uint32_t mode) {
  return {ZIP_OPSYS_UNIX, mode << 16};
}

std::vector<std::uint8_t> build_zip(const std::vector<ZipEntry>& entries) {
  // libzip writes nothing for an archive without entries: only the end record then.
  if (entries.empty()) {
    // The signature is followed by zero counts, sizes, offset and comment length.
    std::vector<std::uint8_t> end(22, 0);
    end[0] = 'P', end[1] = 'K', end[2] = 5, end[3] = 6;
    return end;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  EXPECT_NE(buffer, nullptr);
  // zip_close drops the archive's reference to the source; this second one keeps the buffer alive
  // for reading afterwards, until the last zip_source_free.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    return {};
  }
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // Borrowed: the entries outlive zip_close, which reads them.
      zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    if (index >= 0 && e.attributes)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                       e.attributes->first, e.attributes->second);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(zip_source_open(buffer), 0);
  // The position at the end is the archive's size.
  zip_source_seek(buffer, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
  zip_source_seek(buffer, 0, SEEK_SET);
  EXPECT_EQ(zip_source_read(buffer, bytes.data(), bytes.size()),
            static_cast<zip_int64_t>(bytes.size()));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

}  // namespace test_support
