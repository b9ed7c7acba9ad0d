// The local server's data home as the diagnostics see it: its path, or why there is none. The
// server layer finds it; a command receives it as a value of this type, so the dispatch
// supplies it without a key.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "util/error.h"

namespace diagnostics {

struct DataHome {
  template <class T>
  requires std::is_constructible_v<util::Result<std::string>, T &&> DataHome(T&& path)
      : path(std::forward<T>(path)) {}
  util::Result<std::string> path;
};

}  // namespace diagnostics
