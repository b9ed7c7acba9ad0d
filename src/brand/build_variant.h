// The build's brand definition: product name, data-home names, environment overrides, the
// updater switch, service endpoints per environment and legal links. Parsed once from the
// document embedded in the executable, read-only afterwards.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brand/service_environment.h"

namespace brand::build_variant {

struct MigrationFormat {
  std::string format;
  std::string extension;
};

// Directory names relative to the user's home directory.
struct DataHomes {
  std::string prod;
  std::optional<std::string> dev;
  std::string runtime;
  std::string isolated_test;
};

struct BrandLinks {
  std::string terms_of_service;
  std::string privacy_policy;
};

struct Brand {
  std::string display_name;
  MigrationFormat migration;
  DataHomes data_homes;
  std::vector<std::string> server_home_override_env;
  std::vector<std::string> runtime_home_override_env;
  std::vector<std::string> foreign_home_env;  // removed from the local server's environment
  bool updater = false;
  bool legacy_auth_migration = false;
  brand::service_environment::Environments services;
  BrandLinks links;
};

// The process's brand. The first call parses the embedded document; a document that does not
// parse ends the process with status 101. Safe to call from any thread.
const Brand& brand();

// Parses a brand document strictly: "duplicate field `k`", "missing field `k`", type errors.
std::expected<Brand, std::string> load_brand_definition(std::string_view document);

// The compact JSON document built into this executable.
std::string_view embedded_document();

// Writes "the selected brand definition must be valid: <error>" to standard error and ends
// the process with status 101.
[[noreturn]] void exit_invalid_brand(const std::string& error);

}  // namespace brand::build_variant
