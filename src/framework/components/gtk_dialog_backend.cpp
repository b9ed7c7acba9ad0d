// File dialogs through GtkFileChooserNative (the portal or GTK's own chooser).
#include <gtk/gtk.h>

#include "framework/components/dialog_backend.h"
#include "util/gobject_ptr.h"

namespace framework::components {

namespace {

// The chooser takes its own reference to each filter, so the one adopted here can be dropped at
// the end of each round.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    auto filter = util::adopt_gobject(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_suffix(filter.get(), ext.c_str());
    gtk_file_chooser_add_filter(chooser, filter.get());
  }
}

// Starts in `path` when it is a folder; otherwise in its folder, with the file preselected.
void start_at(GtkFileChooser* chooser, const std::string& path, bool preselect) {
  if (path.empty()) return;
  auto file = util::adopt_gobject(g_file_new_for_path(path.c_str()));
  // A path that does not exist is not reported as a directory either, so it takes the parent
  // branch: a missing "/home/u/new.md" still starts the chooser in "/home/u".
  if (g_file_query_file_type(file.get(), G_FILE_QUERY_INFO_NONE, nullptr) ==
      G_FILE_TYPE_DIRECTORY) {
    gtk_file_chooser_set_current_folder(chooser, file.get(), nullptr);
  } else if (auto parent = util::adopt_gobject(g_file_get_parent(file.get()))) {
    gtk_file_chooser_set_current_folder(chooser, parent.get(), nullptr);
    if (preselect) gtk_file_chooser_set_file(chooser, file.get(), nullptr);
  }
}

// The chosen files as local paths; a choice that is no local file fails the whole answer.
std::expected<std::vector<std::string>, std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  // Both the list and each item fetched from it come with a reference the caller owns, hence the
  // adopting pointers.
  auto files = util::adopt_gobject(gtk_file_chooser_get_files(chooser));
  guint n = g_list_model_get_n_items(files.get());
  for (guint i = 0; i < n; ++i) {
    auto file = util::adopt_gobject(G_FILE(g_list_model_get_item(files.get(), i)));
    char* path = g_file_get_path(file.get());
    if (path) out.emplace_back(path);
    // Freed before the early return so that neither outcome leaks; g_free accepts null, and
    // afterwards the pointer is only compared, not read.
    g_free(path);
    if (!path) return std::unexpected("the chosen file is not a local file");
  }
  return out;
}

using ChosenPaths = std::expected<std::vector<std::string>, std::string>;

// Carries the callback through the single untyped pointer a GTK signal handler receives. `run`
// allocates it and `on_response` deletes it.
struct Pending {
  std::function<void(ChosenPaths)> done;
};

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Any response other than accept keeps this empty list, which callers read as cancelled.
  ChosenPaths paths = std::vector<std::string>{};
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  // The paths are read before this point because the chooser may go away with the unref below.
  // Disconnecting first means no later response can reach `pending` once it is deleted.
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(dialog);  // the reference taken at creation
  pending->done(std::move(paths));
  delete pending;
}

// Takes over the caller's reference to `native` and returns at once; the answer arrives later in
// `on_response`, which releases that reference. The handler is connected before the dialog is
// shown, so no response can be missed.
void run(GtkFileChooserNative* native, std::function<void(ChosenPaths)> done) {
  g_signal_connect(native, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class GtkDialogBackend final : public DialogBackend {
 public:
  void open(const OpenDialogOptions& o, std::function<void(OpenResult)> done) override {
    auto action =
        o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A native dialog is not a widget, so no parent or container owns it and the reference
    // returned here is the caller's to release. Null for the title or the two button labels
    // selects GTK's defaults.
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(),
                                    static_cast<GtkWindow*>(o.parent), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    add_filters(chooser, o.filters);
    // When choosing a folder nothing is preselected: a default path naming a file only sets the
    // folder to start in.
    start_at(chooser, o.default_path, !o.directory);
    run(native, std::move(done));
  }

  void save(const SaveDialogOptions& o, std::function<void(SaveResult)> done) override {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), static_cast<GtkWindow*>(o.parent),
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    add_filters(chooser, o.filters);
    start_at(chooser, o.default_path, false);
    if (!o.default_name.empty()) gtk_file_chooser_set_current_name(chooser, o.default_name.c_str());
    // Narrows the list to one optional path: an error passes through, an empty list becomes no
    // path, and otherwise the first entry is taken, as a save chooser yields a single file.
    run(native, [done = std::move(done)](ChosenPaths paths) {
      if (!paths) return done(std::unexpected(paths.error()));
      if (paths->empty()) return done(std::optional<std::string>{});
      done(std::optional<std::string>(paths->front()));
    });
  }
};

}  // namespace

std::shared_ptr<DialogBackend> gtk_dialog_backend() { return std::make_shared<GtkDialogBackend>(); }

}  // namespace framework::components
