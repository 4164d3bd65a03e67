// The UTF-8 and escape rules are those of RFC 8259 with RFC 3629's byte ranges (no overlong forms,
// no surrogates, nothing above U+10FFFF), the ones the general parser enforces, so that whatever
// this reader accepts the general parser reads to the same bytes.
#include "cache/json_scanner.h"

namespace kav::cache::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as 1 to 4 UTF-8 bytes, so U+00E9 becomes 0xC3 0xA9; ReadEscape passes only
// values below 0x110000 that are not surrogates.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void Scanner::SkipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Exactly the four white-space characters JSON allows between tokens.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Scanner::Consume(char c) {
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

bool Scanner::AtEnd() {
  SkipSpace();
  return pos_ == text_.size();
}

bool Scanner::ConsumeNull() {
  SkipSpace();
  // substr stops at the end of the text, so a shorter tail compares unequal instead of reading
  // past it.
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

bool Scanner::ReadPlainString(std::string_view& out) {
  if (!Consume('"')) return false;
  const size_t begin = pos_;
  for (; pos_ < text_.size(); ++pos_) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out = text_.substr(begin, pos_ - begin);
      ++pos_;
      return true;
    }
    // Any byte that would need decoding makes this fail, so a returned view is always the string's
    // exact content; such strings go through ReadString instead.
    if (c == '\\' || c < 0x20 || c > 0x7F) return false;
  }
  return false;
}

bool Scanner::ReadString(std::string& out) {
  if (!Consume('"')) return false;
  out.clear();
  while (pos_ < text_.size()) {
    // The run of bytes that need no decoding goes in with one append.
    const size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c > 0x7F) break;
      ++pos_;
    }
    out.append(text_.data() + run, pos_ - run);
    // Text that ends inside the string, without its closing quote, is refused.
    if (pos_ >= text_.size()) return false;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // A raw control character must be escaped in JSON, so one here means the text is not this
    // reader's.
    if (c < 0x20) return false;
    // Each pass decodes one escape or copies one multibyte sequence, then resumes the plain run.
    if (c == '\\' ? !ReadEscape(out) : !CopyUtf8(out)) return false;
  }
  return false;
}

bool Scanner::CopyUtf8(std::string& out) {
  const auto byte = [&](size_t i) -> unsigned { return static_cast<unsigned char>(text_[pos_ + i]); };
  const unsigned lead = byte(0);
  size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return false;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text
  // fails instead of reading past it.
  if (text_.size() - pos_ < length) return false;
  if (byte(1) < low || byte(1) > high) return false;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
  }
  out.append(text_.data() + pos_, length);
  pos_ += length;
  return true;
}

bool Scanner::ReadHex4(uint32_t& out) {
  // pos_ advances only after all four characters are hex digits.
  if (text_.size() - pos_ < 4) return false;
  out = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = text_[pos_ + i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Digits enter most significant first: "00e9" yields 0xE9.
    out = (out << 4) | digit;
  }
  pos_ += 4;
  return true;
}

bool Scanner::ReadEscape(std::string& out) {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return false;
  }
  uint32_t cp = 0;
  if (!ReadHex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high one
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    if (text_.substr(pos_, 2) != "\\u") return false;
    pos_ += 2;
    if (!ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  AppendUtf8(out, cp);
  return true;
}

bool Scanner::ReadInt64(int64_t& out) {
  SkipSpace();
  const bool negative = pos_ < text_.size() && text_[pos_] == '-';
  // White space may come before the sign but not between the sign and the digits, as JSON
  // requires.
  if (negative) ++pos_;
  const size_t begin = pos_;
  int64_t value = 0;
  while (pos_ < text_.size() && IsDigit(text_[pos_])) {
    value = value * 10 + (text_[pos_] - '0');
    ++pos_;
  }
  const size_t digits = pos_ - begin;
  // Accepting at most 18 digits keeps every accepted value within int64_t, the largest being
  // 999999999999999999; a lone minus sign has no digits and is refused.
  if (digits == 0 || digits > 18) return false;
  // "0" and "-0" pass, but "01" does not.
  if (digits > 1 && text_[begin] == '0') return false;  // a leading zero is no JSON number
  // A fraction or exponent means the number is not an integer, so "1.5" is refused rather than
  // read as 1.
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
  out = negative ? -value : value;
  return true;
}

}  // namespace kav::cache::json
