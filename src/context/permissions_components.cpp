// Commands of the components that the application builder adds.
#include "context/access_authority.h"

namespace context {

std::vector<ComponentDecl> added_components() {
  std::vector<std::string_view> store = {"load",    "get_store", "set",    "get",  "has",
                                         "delete",  "clear",     "reset",  "keys", "values",
                                         "entries", "length",    "reload", "save"};
  std::vector<std::string_view> updater = {"check", "download", "install", "download_and_install"};
  return {
      // Asking and confirming are forms of "message".
      {"dialog",
       {"message", "open", "save"},
       {"allow-message", "allow-save", "allow-open"},
       {{"ask", "message"}, {"confirm", "message"}}},
      {"log", {"log"}, {"allow-log"}},
      {"shell", {"execute", "spawn", "stdin_write", "open", "kill"}, {"allow-open"}},
      {"store", store, allow_all(store)},
      {"updater", updater, allow_all(updater)},
  };
}

}  // namespace context
