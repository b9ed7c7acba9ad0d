// The dialog component: the file-open dialog for pages, and the page's alert and confirm
// handed to the "message" command.
#include "framework/components/command_table.h"
#include "framework/components/components.h"
#include "framework/components/dialog_backend.h"

namespace framework::components {

namespace {

// The replaced alert does not block the page: it sends the message, returns at once and swallows a
// rejection. An undefined message becomes an empty text, where String alone would show the word
// "undefined".
constexpr const char* kPageScript = R"JS(
  const text = (message) => (message === undefined ? '' : String(message));
  window.alert = function (message) {
    window.__shell.invoke('plugin:dialog|message', { message: text(message) }).catch(() => {});
  };
  window.confirm = function (message) {
    return window.__shell.invoke('plugin:dialog|confirm', { message: text(message) });
  };
)JS";

// Absent or null filters give an empty list, which is not an error. Otherwise every entry must
// have the full shape, and the first bad one fails the whole argument with the same text, whatever
// was wrong with it.
std::expected<std::vector<FileFilter>, std::string> read_filters(const Args& args) {
  std::vector<FileFilter> filters;
  const Json* list = args.find("filters");
  if (!list) return filters;
  const auto bad = args.error("filters", "expected [{\"name\": string, \"extensions\": [string]}]");
  if (!list->is_array()) return std::unexpected(bad);
  for (const auto& f : *list) {
    // The order of these tests matters: operator[] on a const object requires the key to exist, so
    // contains has to come before each access.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
        !f.contains("extensions") || !f["extensions"].is_array())
      return std::unexpected(bad);
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& ext : f["extensions"]) {
      if (!ext.is_string()) return std::unexpected(bad);
      filter.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Reads the options of "open" into a plain struct, passes them to the backend and translates the
// backend's result into the page's answer. The handler captures this to reach backend_, so the
// component must outlive its calls.
class DialogComponent final : public TableComponent {
 public:
  explicit DialogComponent(std::shared_ptr<DialogBackend> backend)
      : TableComponent("dialog"), backend_(std::move(backend)) {
    on_async("open", [this](AppHandle& app, Invoke& call, const Args& args, const CommandScopes&) {
      auto options = read_options(args);
      if (!options) return call.responder.reject(options.error());
      // If the calling window is no longer found, the dialog is still opened, with the parent left
      // at its default.
      if (auto window = app.get_window(call.window_label))
        options->parent = window->native_window();
      // Copied out of the options because the callback may run after this handler has returned and
      // options is gone.
      bool multiple = options->multiple;
      backend_->open(*options, [responder = call.responder, multiple](OpenResult chosen) {
        if (!chosen) return responder.reject(chosen.error());
        // An empty choice is answered with null, not an error. With multiple set, even a single
        // chosen file arrives as a one-element array; without it, the page gets the first entry by
        // itself.
        if (chosen->empty()) return responder.resolve(nullptr);
        if (multiple) return responder.resolve(*chosen);
        responder.resolve(chosen->front());
      });
    });
  }

  std::string page_script() const override { return kPageScript; }

  void setup(AppHandle& app) override {
    // Shares ownership of the backend with the application's state, so code that looks it up there
    // uses the same backend as "open".
    app.manage(std::make_shared<DialogBackendState>(DialogBackendState{backend_}));
  }

 private:
  // Stops at the first argument of the wrong type and reports that one. Absent ones become empty
  // text or false; parent is not read from the page but set by the caller.
  static std::expected<OpenDialogOptions, std::string> read_options(const Args& args) {
    OpenDialogOptions o;
    auto title = args.optional_string("title");
    if (!title) return std::unexpected(title.error());
    auto start = args.optional_string("defaultPath");
    if (!start) return std::unexpected(start.error());
    auto directory = args.optional_boolean("directory");
    if (!directory) return std::unexpected(directory.error());
    auto multiple = args.optional_boolean("multiple");
    if (!multiple) return std::unexpected(multiple.error());
    auto filters = read_filters(args);
    if (!filters) return std::unexpected(filters.error());
    o.title = title->value_or("");
    o.default_path = start->value_or("");
    o.directory = directory->value_or(false);
    o.multiple = multiple->value_or(false);
    o.filters = std::move(*filters);
    return o;
  }

  std::shared_ptr<DialogBackend> backend_;
};

}  // namespace

std::unique_ptr<Component> dialog(std::shared_ptr<DialogBackend> backend) {
  return std::make_unique<DialogComponent>(backend ? std::move(backend) : gtk_dialog_backend());
}

}  // namespace framework::components
