// Strict UTF-8 decoding, shared by the text escapers (Go quoting, JSON).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kav {

// Decodes the UTF-8 sequence at the start of `text` into `code_point` and returns its length in
// bytes, or 0 when `text` is empty or does not start with a valid sequence (an overlong form, a
// surrogate, a value above U+10FFFF or a truncated sequence). Thread-safe; never allocates.
size_t DecodeUtf8(std::string_view text, uint32_t& code_point);

}  // namespace kav
