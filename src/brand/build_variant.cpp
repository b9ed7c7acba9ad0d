/*
 * Turns the JSON document linked into the executable into a Brand value. brand() starts the work
 * on its first call: the text is parsed strictly, read_brand copies the fields out one by one, and
 * the result stays in a static for the rest of the process. The readers carry the dotted path of
 * the object they are in, and the first error stops the reading and travels up as text. Only
 * brand() turns such an error into the end of the process; load_brand_definition returns it to its
 * caller.
 */
#include "brand/build_variant.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/json_strict.h"

namespace brand::build_variant {
namespace {

// The brand document (src/brand/brand.json), embedded at build time.
extern "C" const char tevaro_brand_document[];
// The length is linked in beside the bytes, so the document needs no terminating zero.
extern "C" const std::size_t tevaro_brand_document_size;

using util::Json;
using util::ObjectReader;

// Builds the dotted path of a key: "links" at the top level, where the context is empty, and
// "services.prod" for the key "prod" inside "services".
std::string where(const std::string& context, std::string_view key) {
  return context.empty() ? std::string(key) : context + "." + std::string(key);
}

// Copies the strings in document order. One item of another type fails the whole list, while an
// empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> string_list(const ObjectReader& reader,
                                                                 std::string_view key) {
  auto array = reader.array(key);
  if (!array) return std::unexpected(array.error());
  std::vector<std::string> out;
  out.reserve((*array)->size());
  for (const Json& item : **array) {
    if (!item.is_string())
      return std::unexpected(util::type_error(item, "a string in `" + std::string(key) + "`"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Opens the object under key and gives its reader the longer path as context, for the fields read
// from it next.
std::expected<ObjectReader, std::string> nested(const ObjectReader& reader, std::string_view key,
                                                const std::string& context) {
  auto object = reader.object(key);
  if (!object) return std::unexpected(object.error());
  return ObjectReader(**object, where(context, key));
}

std::expected<brand::service_environment::ServiceEndpoints, std::string> read_endpoints(
    const Json& value, const std::string& context) {
  // The value comes from iterating over "services" and not through a reader's typed access, so its
  // type has to be checked here.
  if (!value.is_object())
    return std::unexpected(util::type_error(value, "an object in `" + context + "`"));
  ObjectReader reader(value, context);
  brand::service_environment::ServiceEndpoints out;
  auto service = reader.string("service");
  if (!service) return std::unexpected(service.error());
  auto gateway = reader.string("llmGateway");
  if (!gateway) return std::unexpected(gateway.error());
  // A missing "mcp" is accepted and leaves the field empty, unlike the two fields above; an error
  // from the read still fails the entry.
  auto mcp = reader.optional_string("mcp");
  if (!mcp) return std::unexpected(mcp.error());
  out.service = std::move(*service);
  out.llm_gateway = std::move(*gateway);
  out.mcp = std::move(*mcp);
  return out;
}

// Ends the parse at the first error, leaving nothing half-built behind.
#define TRY_ASSIGN(target, expr)                         \
  do {                                                   \
    auto tried_ = (expr);                                \
    if (!tried_) return std::unexpected(tried_.error()); \
    target = std::move(*tried_);                         \
  } while (0)

// Reads the fields in a fixed order, so with several mistakes in a document only the first one in
// this order is reported. The partly filled Brand is dropped on the way out.
std::expected<Brand, std::string> read_brand(const Json& root) {
  if (!root.is_object()) return std::unexpected(util::type_error(root, "an object"));
  ObjectReader top(root);
  Brand brand;
  TRY_ASSIGN(brand.display_name, top.string("displayName"));

  auto migration = nested(top, "migration", "");
  if (!migration) return std::unexpected(migration.error());
  TRY_ASSIGN(brand.migration.format, migration->string("format"));
  TRY_ASSIGN(brand.migration.extension, migration->string("extension"));

  auto homes = nested(top, "dataHomes", "");
  if (!homes) return std::unexpected(homes.error());
  TRY_ASSIGN(brand.data_homes.prod, homes->string("prod"));
  TRY_ASSIGN(brand.data_homes.dev, homes->optional_string("dev"));
  TRY_ASSIGN(brand.data_homes.runtime, homes->string("runtime"));
  TRY_ASSIGN(brand.data_homes.isolated_test, homes->string("isolatedTest"));

  TRY_ASSIGN(brand.server_home_override_env, string_list(top, "serverHomeOverrideEnv"));
  TRY_ASSIGN(brand.runtime_home_override_env, string_list(top, "runtimeHomeOverrideEnv"));
  TRY_ASSIGN(brand.foreign_home_env, string_list(top, "foreignHomeEnv"));
  TRY_ASSIGN(brand.updater, top.boolean("updater"));
  TRY_ASSIGN(brand.legacy_auth_migration, top.boolean("legacyAuthMigration"));

  // The environment names are not fixed, so the object is walked as it is instead of being read by
  // known keys. The pointer refers into root, which outlives the loop.
  const Json* services = nullptr;
  TRY_ASSIGN(services, top.object("services"));
  for (const auto& [name, value] : services->items()) {
    brand::service_environment::ServiceEndpoints endpoints;
    // The name goes into the context, so an error in the entry "dev" points to "services.dev".
    TRY_ASSIGN(endpoints, read_endpoints(value, "services." + name));
    brand.services.insert_or_assign(name, std::move(endpoints));
  }

  auto links = nested(top, "links", "");
  if (!links) return std::unexpected(links.error());
  TRY_ASSIGN(brand.links.terms_of_service, links->string("termsOfService"));
  TRY_ASSIGN(brand.links.privacy_policy, links->string("privacyPolicy"));
  return brand;
}

#undef TRY_ASSIGN

}  // namespace

std::string_view embedded_document() { return {tevaro_brand_document, tevaro_brand_document_size}; }

std::expected<Brand, std::string> load_brand_definition(std::string_view document) {
  auto root = util::parse_strict(document);
  if (!root) return std::unexpected(root.error());
  return read_brand(*root);
}

void exit_invalid_brand(const std::string& error) {
  std::fprintf(stderr, "the selected brand definition must be valid: %s\n", error.c_str());
  // Flushed by hand because _Exit need not flush streams. It also skips exit handlers and static
  // destructors, which matters as the call can come from within the initialisation of the static
  // in brand().
  std::fflush(stderr);
  std::_Exit(101);
}

const Brand& brand() {
  // A function-local static: concurrent first callers wait for the one parse.
  static const Brand parsed = [] {
    auto loaded = load_brand_definition(embedded_document());
    // This call doesn't return, so the static is never set from a failed parse and the dereference
    // below always has a value.
    if (!loaded) exit_invalid_brand(loaded.error());
    return std::move(*loaded);
  }();
  return parsed;
}

}  // namespace brand::build_variant
