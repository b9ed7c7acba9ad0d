// Builds update packages for tests: a zip of one version directory, entries with unix modes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace package_fixture {

struct Entry {
  std::string name;
  std::string data;
  unsigned mode = S_IFREG | 0644;  // type and permission bits as the archive stores them
};

inline std::vector<std::uint8_t> zip_bytes(const std::vector<Entry>& entries) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("pkg-" + std::to_string(::getpid()) + "-" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(&entries)) + ".zip");
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(archive, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip ignores (and so never frees) the buffer of an empty source: pass none then.
      char* copy = nullptr;
      if (!e.data.empty()) {
        copy = static_cast<char*>(std::malloc(e.data.size()));
        std::memcpy(copy, e.data.data(), e.data.size());
      }
      zip_source_t* source = zip_source_buffer(archive, copy, e.data.size(), copy != nullptr);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0)
      throw std::runtime_error("zip add failed: " + e.name + ": " + zip_strerror(archive));
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

inline std::string release_record(const std::string& version,
                                  const std::string& target = "linux-x86_64",
                                  const std::string& executable = "tevaro") {
  return R"({"version":")" + version + R"(","target":")" + target + R"(","executable":")" +
         executable + R"("})";
}

// A good package: the record, an executable script and a resource.
inline std::vector<Entry> version_entries(const std::string& version,
                                          const std::string& program = "#!/bin/sh\n") {
  return {{"release.json", release_record(version)},
          {"tevaro", program, S_IFREG | 0755},
          {"resources/", "", S_IFDIR | 0755},
          {"resources/icon.png", "png"}};
}

// Replaces every occurrence of `from` with `to` (same length) in the archive's bytes.
inline void patch(std::vector<std::uint8_t>& bytes, const std::string& from,
                  const std::string& to) {
  for (std::size_t i = 0; i + from.size() <= bytes.size(); ++i)
    if (std::equal(from.begin(), from.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i)))
      std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace package_fixture
