/*
 * Builds Go-style quoted text by walking the input one UTF-8 sequence at a time. DecodeUtf8 gives
 * each sequence's length and code point, and each sequence is then either escaped or copied
 * through in its original bytes.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace kav {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(text.substr(i), cp);
    // A zero length means no valid sequence starts here, so only this one byte is escaped (0xFF
    // becomes \xff), and decoding resumes at the next byte.
    if (len == 0) {
      const auto b = static_cast<uint8_t>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          // Copies the original bytes of the sequence rather than re-encoding cp.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kav
