// Handles that components give pages (a loaded store), numbered per web view.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "framework/framework.h"

namespace framework::components {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint32_t add(const std::string& webview, std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(const std::string& webview, std::uint32_t rid) const;
  template <class T>
  std::shared_ptr<T> get_as(const std::string& webview, std::uint32_t rid) const {
    return std::dynamic_pointer_cast<T>(get(webview, rid));
  }
  bool close(const std::string& webview, std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<Resource>> items_;
};

// The application's table, made on first use.
ResourceTable& resource_table(const AppHandle& app);

}  // namespace framework::components
