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

CivilTime ToCivil(Clock::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  return CivilTime{std::chrono::year_month_day(day), std::chrono::hh_mm_ss(secs - day)};
}

}  // namespace

SigningKey DeriveSigningKey(std::string_view secret_key, std::string_view date,
                            std::string_view region) {
  std::string first_key;
  first_key.reserve(kKeyPrefix.size() + secret_key.size());
  first_key.append(kKeyPrefix).append(secret_key);
  const Digest k_date = HmacSHA256(first_key, date);
  const Digest k_region = HmacSHA256(k_date, region);
  const Digest k_service = HmacSHA256(k_region, kService);
  return HmacSHA256(k_service, kScopeTerminator);
}

Result<SigningKey> SigningKeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return Fail(fmt::format("signing key must be 64 hex characters, got {}", hex.size()));
  KAV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, HexDecode(hex));
  SigningKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string FormatAmzDate(Clock::TimePoint t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                     c.time.hours().count(), c.time.minutes().count(), c.time.seconds().count());
}

std::string FormatShortDate(Clock::TimePoint t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()));
}

std::string CredentialScope(std::string_view date, std::string_view region) {
  return fmt::format("{}/{}/{}/{}", date, region, kService, kScopeTerminator);
}

std::string AwsURIEncode(std::string_view text, bool encode_slash) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (c == '/' && !encode_slash)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0f]);
    }
  }
  return out;
}

std::string BuildCanonicalQueryString(const http::QueryValues& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, values] : query.All()) {
    const std::string encoded_name = AwsURIEncode(name, true);
    for (const std::string& value : values) pairs.emplace_back(encoded_name, AwsURIEncode(value, true));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimHeaderValue(std::string_view value) {
  while (!value.empty() && IsHeaderSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsHeaderSpace(value.back())) value.remove_suffix(1);
  return value;
}

std::string CanonicalHeaderValue(std::string_view value) {
  value = TrimHeaderValue(value);
  std::string out;
  out.reserve(value.size());
  bool in_space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  return out;
}

std::string BuildStringToSign(std::string_view amz_date, std::string_view scope,
                              std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, HashSHA256(canonical_request));
}

std::string SignatureHex(const SigningKey& key, std::string_view string_to_sign) {
  return HexEncode(HmacSHA256(key, string_to_sign));
}

}  // namespace kav::auth
