/*
 * Implements the SigV4 helpers: the key chain, UTC date formatting, URI and query
 * canonicalisation, header value cleanup and the string to sign. Most builders come in pairs: a
 * returning wrapper over an Append form that writes into a caller's string, so a canonical request
 * can be assembled in one buffer. The only mutable state is the canonical query builder's
 * thread-local scratch buffers. Each thread reuses its own, and they are released once they grow
 * past 64 KiB.
 */
#include "auth/sigv4.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kav::auth {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsHeaderSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct CivilTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

// Flooring to seconds and then to days splits a time point into its UTC date and time of day.
// Floor rather than truncation keeps times before 1970 on the right day.
CivilTime ToCivil(Clock::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  return CivilTime{std::chrono::year_month_day(day), std::chrono::hh_mm_ss(secs - day)};
}

// Zero-padded decimal of `width` digits. The clock's range (years 1677 to 2262) never needs more.
char* WriteDigits(char* at, long value, int width) {
  // Fills from the right, so value 7 with width 2 writes "07".
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// "yyyymmdd", and with `with_time` "Thhmmss" + "Z" after it.
std::string FormatCivil(Clock::TimePoint t, bool with_time) {
  const CivilTime c = ToCivil(t);
  // 16 is eight date digits, "T", six time digits and "Z".
  std::string out(with_time ? 16 : 8, '\0');
  char* at = WriteDigits(out.data(), static_cast<int>(c.date.year()), 4);
  at = WriteDigits(at, static_cast<unsigned>(c.date.month()), 2);
  at = WriteDigits(at, static_cast<unsigned>(c.date.day()), 2);
  if (with_time) {
    *at++ = 'T';
    at = WriteDigits(at, c.time.hours().count(), 2);
    at = WriteDigits(at, c.time.minutes().count(), 2);
    at = WriteDigits(at, c.time.seconds().count(), 2);
    *at = 'Z';
  }
  return out;
}

}  // namespace

SigningKey DeriveSigningKey(std::string_view secret_key, std::string_view date,
                            std::string_view region) {
  std::string first_key;
  first_key.reserve(kKeyPrefix.size() + secret_key.size());
  first_key.append(kKeyPrefix).append(secret_key);
  // Each HMAC's 32-byte output keys the next, so the result depends on secret, date, region,
  // service and terminator alike.
  const Digest k_date = HmacSHA256(first_key, date);
  const Digest k_region = HmacSHA256(k_date, region);
  const Digest k_service = HmacSHA256(k_region, kService);
  return HmacSHA256(k_service, kScopeTerminator);
}

Result<SigningKey> SigningKeyFromHex(std::string_view hex) {
  // Checked before decoding so a wrong length is reported with its count. 64 hex characters decode
  // to exactly the 32 bytes copied below.
  if (hex.size() != 64) return Fail(fmt::format("signing key must be 64 hex characters, got {}", hex.size()));
  KAV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, HexDecode(hex));
  SigningKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string FormatAmzDate(Clock::TimePoint t) { return FormatCivil(t, true); }

std::string FormatShortDate(Clock::TimePoint t) { return FormatCivil(t, false); }

std::string CredentialScope(std::string_view date, std::string_view region) {
  std::string out;
  out.reserve(date.size() + region.size() + kService.size() + kScopeTerminator.size() + 3);
  out.append(date).append("/").append(region).append("/").append(kService).append("/").append(
      kScopeTerminator);
  return out;
}

std::string AwsURIEncode(std::string_view text, bool encode_slash) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  AppendAwsURIEncoded(out, text, encode_slash);
  return out;
}

void AppendAwsURIEncoded(std::string& out, std::string_view text, bool encode_slash) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  // Written through a pointer into room for the worst case, then cut to what was written.
  const size_t at = out.size();
  // No byte needs more than three output characters, so this covers any input; the string is
  // shrunk once at the end.
  out.resize(at + 3 * text.size());
  char* p = out.data() + at;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: a space, 0x20, becomes "%20" from its high nibble 2 and low nibble 0.
    if (IsUnreserved(c) || (c == '/' && !encode_slash)) {
      *p++ = ch;
    } else {
      *p++ = '%';
      *p++ = kUpperHex[c >> 4];
      *p++ = kUpperHex[c & 0x0f];
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string BuildCanonicalQueryString(const http::QueryValues& query) {
  std::string out;
  AppendCanonicalQueryString(out, query);
  return out;
}

void AppendCanonicalQueryString(std::string& out, const http::QueryValues& query,
                                std::optional<std::string_view> skipped) {
  // Each pair is encoded once into one buffer and sorted as views into it: encoding changes the
  // order (an encoded "%" sorts before letters), so the order of the parsed query cannot be kept.
  // The buffers are the calling thread's, kept between requests (every validation builds one).
  struct Span {
    // Offsets rather than views, because later appends may reallocate `encoded` and move its
    // characters.
    size_t name_at, value_at, end;
  };
  thread_local std::string encoded;
  thread_local std::vector<Span> spans;
  thread_local std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // Clearing keeps capacity, so steady traffic reuses the same allocations.
  encoded.clear();
  spans.clear();
  pairs.clear();
  for (const auto& [name, value] : query.All()) {
    if (skipped && name == *skipped) continue;
    Span span{encoded.size(), 0, 0};
    AppendAwsURIEncoded(encoded, name, true);
    span.value_at = encoded.size();
    AppendAwsURIEncoded(encoded, value, true);
    span.end = encoded.size();
    spans.push_back(span);
  }
  // Views are taken only here, after the last append, when `encoded` no longer moves.
  const std::string_view text = encoded;
  for (const Span& span : spans) {
    pairs.emplace_back(text.substr(span.name_at, span.value_at - span.name_at),
                       text.substr(span.value_at, span.end - span.value_at));
  }
  // Pairs sort bytewise by name and then by value, so repeated names such as "a=2&a=1" come out as
  // "a=1&a=2".
  std::sort(pairs.begin(), pairs.end());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(pairs[i].first).append("=").append(pairs[i].second);
  }
  // A huge query once must not pin its buffers to the thread for good.
  constexpr size_t kKeptBytes = 64 * 1024;
  // Swapping with an empty temporary frees the memory, which clear alone would keep.
  if (encoded.capacity() > kKeptBytes) std::string().swap(encoded);
  if (spans.capacity() * sizeof(Span) > kKeptBytes) std::vector<Span>().swap(spans);
  if (pairs.capacity() * sizeof(pairs[0]) > kKeptBytes) {
    std::vector<std::pair<std::string_view, std::string_view>>().swap(pairs);
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, so bytes above 0x7F pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result views the caller's storage and is valid only as long as it is.
std::string_view TrimHeaderValue(std::string_view value) {
  while (!value.empty() && IsHeaderSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsHeaderSpace(value.back())) value.remove_suffix(1);
  return value;
}

std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  AppendCanonicalHeaderValue(out, value);
  return out;
}

void AppendCanonicalHeaderValue(std::string& out, std::string_view value) {
  // Trimming first means the collapsing loop never emits a leading or trailing space.
  value = TrimHeaderValue(value);
  out.reserve(out.size() + value.size());
  bool in_space = false;
  for (const char c : value) {
    // Only spaces and tabs collapse, and an inner newline or carriage return is copied unchanged.
    // Example: "a \t b" becomes "a b".
    if (c == ' ' || c == '\t') {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
}

std::string BuildStringToSign(std::string_view amz_date, std::string_view scope,
                              std::string_view canonical_request) {
  const Digest hash = Sha256(canonical_request);
  std::string out;
  // Three newlines plus two hex characters per digest byte.
  out.reserve(kAlgorithm.size() + amz_date.size() + scope.size() + 3 + 2 * hash.size());
  out.append(kAlgorithm).append("\n").append(amz_date).append("\n").append(scope).append("\n");
  AppendHex(out, hash);
  return out;
}

std::string SignatureHex(const SigningKey& key, std::string_view string_to_sign) {
  return HexEncode(HmacSHA256(key, string_to_sign));
}

}  // namespace kav::auth
