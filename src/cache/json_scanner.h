// A pull reader over JSON text for records of a known, flat shape: objects, strings, integers and
// null, read in place without building a tree. Internal to the cache library.
//
// It is the fast path, not a judge: every call returns false (and the reader's position is then
// unspecified) on anything outside what it reads exactly as the general parser (json_fields.h)
// would, and the caller hands such text to the general parser, which decides what it means or why
// it is wrong. So a number with a fraction or exponent, a number of 19 or more digits, a string
// with invalid UTF-8, a lone surrogate or a control character, or any other value type is "not
// mine", never a different answer.
//
// Thread-safety: one reader per thread; it borrows the text, which must outlive it. Never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kav::cache::json {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Skips white space; consumes `c` when it comes next.
  bool Consume(char c);
  // Skips white space; true when the text ends there.
  bool AtEnd();
  // Consumes `null` when it comes next.
  bool ConsumeNull();
  // A string without escapes or bytes above 0x7F (the shape of a record's own field names), as a
  // view into the text.
  bool ReadPlainString(std::string_view& out);
  // A string, its escapes decoded, into `out`.
  bool ReadString(std::string& out);
  // An integer of at most 18 digits (so it cannot overflow), with an optional minus sign.
  bool ReadInt64(int64_t& out);

 private:
  void SkipSpace();
  // Appends the UTF-8 sequence that starts at pos_ (a byte above 0x7F) when it is well formed.
  bool CopyUtf8(std::string& out);
  bool ReadEscape(std::string& out);
  bool ReadHex4(uint32_t& out);

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace kav::cache::json
