// JSON string escaping (RFC 8259) shared by the logger and every JSON writer of ours.
#pragma once

#include <string>
#include <string_view>

namespace kav {

// Appends `text` escaped for use between double quotes. Bytes that are not valid UTF-8 are replaced
// by U+FFFD, so the output is always valid JSON.
void AppendJsonEscaped(std::string& out, std::string_view text);

}  // namespace kav
