// JSON reading shared by the local server's record decoders: one value with nothing but white
// space around it, nested no deeper than parse_strict allows; a key repeated inside one object
// keeps its last value and marks that object, so records refuse it while text maps (headers,
// readiness) accept it. Records come as objects or as arrays of their field values in declared
// order.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::zorvek_server::records {

using Json = nlohmann::json;
using Field = const Json*;  // null: absent

std::expected<Json, std::string> parse(std::string_view text);
bool has_repeated_key(const Json& object);

// The values of a record's fields in declared order, from its object or array form.
std::expected<std::vector<Field>, std::string> fields(const Json& value,
                                                      std::initializer_list<std::string_view> names,
                                                      std::string_view what);

std::expected<std::string, std::string> text(Field f, std::string_view name);
std::expected<std::optional<std::string>, std::string> optional_text(Field f,
                                                                     std::string_view name);
std::expected<std::uint32_t, std::string> u32(Field f, std::string_view name);
std::expected<std::unordered_map<std::string, std::string>, std::string> text_map(
    Field f, std::string_view name);

}  // namespace server::zorvek_server::records
