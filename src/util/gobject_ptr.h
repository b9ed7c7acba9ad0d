// An owning pointer to a GObject: it holds one reference and drops it (g_object_unref) when it
// goes, so no path out of a function forgets it. For references the caller owns ("transfer
// full" returns); borrowed pointers stay raw.
#pragma once
#include <glib-object.h>

#include <memory>

namespace util {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller owns.
template <class T>
GObjectPtr<T> adopt_gobject(T* object) {
  return GObjectPtr<T>(object);
}

}  // namespace util
