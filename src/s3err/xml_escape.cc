/*
 * Escapes text as XML character data by decoding it one UTF-8 character at a time and emitting,
 * for each, an entity, a character reference, its original bytes or U+FFFD.
 */
#include "s3err/xml_escape.h"

#include <cstdint>

#include "base/utf8.h"

namespace kav::s3err {
namespace {

// The Char ranges of XML 1.0: surrogates, U+FFFE, U+FFFF and the C0 controls other than tab, LF
// and CR are excluded.
bool IsXmlChar(uint32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    uint32_t c = 0;
    size_t width = DecodeUtf8(text, c);
    if (width == 0) {  // not valid UTF-8: replace one byte and go on
      out += kReplacement;
      // Only one byte is dropped, so "\xff\xfe" yields two replacements and decoding restarts at
      // the very next byte.
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (IsXmlChar(c)) {
          // Copies the character's own bytes rather than re-encoding c.
          out += text.substr(0, width);
        } else {
          out += kReplacement;
        }
    }
    text.remove_prefix(width);
  }
}

}  // namespace kav::s3err
