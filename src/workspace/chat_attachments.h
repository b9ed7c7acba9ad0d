// Chat attachments and folders staged into the workspace: each call makes its own hidden
// staging folder directly inside the canonical workspace, writes one file or one tree below
// it, and answers where that lies relative to the workspace. Every write goes relative to the
// staging folder's descriptor (mkdirat, openat with O_CREAT|O_EXCL|O_NOFOLLOW), so a path
// component swapped for a link cannot lead a write out of the workspace; on failure the
// staging folder is removed without following links. Blocking; English messages.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/fd.h"

namespace workspace::chat_attachments {

// Answers keep the key order they are written in; records are read with the strict reader's
// field readers, over its document type.
using Json = nlohmann::ordered_json;
using RecordJson = nlohmann::json;

inline constexpr std::size_t kMaxBase64 = 27962028;
inline constexpr std::size_t kMaxBytes = 20971520;
inline constexpr std::size_t kMaxFolderFiles = 1000;

struct StagingDir {
  util::Fd fd;
  std::string path;  // canonical workspace + "/" + name
  std::string name;
  util::Fd workspace;
};
util::Result<StagingDir> prepare_attachment_staging_dir(const std::string& directory);

// "input-" + the mapped stem (200 bytes at most) + the extension (32 bytes at most after ".").
std::string staged_file_name(const std::string& name);

struct FolderFile {
  std::string path;
  std::string base64;
};
// The request record: an object with `path` and `base64` (other keys ignored) or an array of
// exactly those two strings; errors are the record's texts.
util::Result<FolderFile> folder_file_from_json(const RecordJson& value);
// The `files` argument: a sequence of such records.
util::Result<std::vector<FolderFile>> folder_files_from_json(const RecordJson& value);

bool is_valid_folder_path(const std::string& path);

// {"path": display path, "sha256": lower-case hex}.
util::Result<Json> stage_attachment(const std::string& directory, const std::string& name,
                                    const std::string& base64);
// The folder root's display path.
util::Result<std::string> stage_folder(const std::string& directory, const std::string& name,
                                       const std::vector<FolderFile>& files);

}  // namespace workspace::chat_attachments
