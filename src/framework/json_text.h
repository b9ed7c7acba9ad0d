// JSON text written the way nlohmann's compact dump writes it (invalid UTF-8 replaced), byte for
// byte, but with the runs of a string that need no escape copied in bulk: answers are written
// once, straight into the buffer the web view takes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framework {

// Appends `value` as compact JSON text.
void append_json(std::string& out, const nlohmann::ordered_json& value);
std::string json_text(const nlohmann::ordered_json& value);

// Appends `text` as a quoted JSON string. `valid_utf8`: the caller knows the text is valid
// UTF-8 (a parsed body's strings), so it is not checked again.
void append_json_string(std::string& out, std::string_view text, bool valid_utf8 = false);
// A finite double as nlohmann writes it ("1.0", "1e+100"); anything else as null.
void append_json_double(std::string& out, double value);

}  // namespace framework
