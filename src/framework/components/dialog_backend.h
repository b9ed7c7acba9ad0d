// File dialogs: the GTK file chooser for the application, a scripted stand-in for tests. The
// dialog component manages its backend as application state, so command bodies that ask
// where to save a file use the same one (save_file_blocking).
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace framework::components {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "md", "zip"
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;  // a folder to start in, or a file to preselect
  bool directory = false;
  bool multiple = false;
  void* parent = nullptr;  // native window (GtkWindow*), or none
};

struct SaveDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;  // a folder to start in
  std::string default_name;
  void* parent = nullptr;
};

// The chosen paths; empty when the user cancelled.
using OpenResult = std::expected<std::vector<std::string>, std::string>;
// The chosen path; none when the user cancelled.
using SaveResult = std::expected<std::optional<std::string>, std::string>;

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // Called on the main thread; `done` runs once, on the main thread.
  virtual void open(const OpenDialogOptions& options, std::function<void(OpenResult)> done) = 0;
  virtual void save(const SaveDialogOptions& options, std::function<void(SaveResult)> done) = 0;
};

std::shared_ptr<DialogBackend> gtk_dialog_backend();

// Answers from a queue, oldest first (cancelled when it is empty), and records each request.
class ScriptedDialogBackend final : public DialogBackend {
 public:
  void push_open(OpenResult answer);
  void push_save(SaveResult answer);
  void open(const OpenDialogOptions& options, std::function<void(OpenResult)> done) override;
  void save(const SaveDialogOptions& options, std::function<void(SaveResult)> done) override;
  std::vector<OpenDialogOptions> opened() const;
  std::vector<SaveDialogOptions> saved() const;

 private:
  mutable std::mutex mutex_;
  std::deque<OpenResult> open_answers_;
  std::deque<SaveResult> save_answers_;
  std::vector<OpenDialogOptions> opened_;
  std::vector<SaveDialogOptions> saved_;
};

// The backend of the application's dialog component, as managed state.
struct DialogBackendState {
  std::shared_ptr<DialogBackend> backend;
};

// Shows the save dialog and waits for the user; for threads other than the main thread (the
// blocking pool). Fails when no dialog component was added or the event loop is gone.
SaveResult save_file_blocking(const AppHandle& app, SaveDialogOptions options);

}  // namespace framework::components
