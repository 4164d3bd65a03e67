#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/quote.h"

namespace kav {
namespace {

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000ULL;
  if (unit == "h") return 3'600'000'000'000ULL;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) { return Error("time: invalid duration " + Quote(text)); }

}  // namespace

// Follows Go's time.ParseDuration step by step, including its limits: a magnitude of up to 2^63
// nanoseconds (so the most negative duration parses), fractions kept to the digits that fit in 63
// bits, and a float only for scaling the fraction.
Result<Duration> ParseDuration(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const std::string_view orig = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return Fail(Invalid(orig));
  uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return Fail(Invalid(orig));
    // The integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (whole > kLimit / 10) return Fail(Invalid(orig));
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kLimit) return Fail(Invalid(orig));
    }
    const bool had_whole = i > 0;
    text.remove_prefix(i);
    // The fraction: digits beyond what fits are read and ignored.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(text[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      had_frac = j > 0;
      text.remove_prefix(j);
    }
    if (!had_whole && !had_frac) return Fail(Invalid(orig));  // ".s", "-.s"
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    const auto unit = UnitNanos(text.substr(0, u));
    if (!unit) {
      return Fail(Error("time: unknown unit " + Quote(text.substr(0, u)) + " in duration " + Quote(orig)));
    }
    text.remove_prefix(u);
    if (whole > kLimit / *unit) return Fail(Invalid(orig));
    uint64_t v = whole * *unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return Fail(Invalid(orig));
    }
    if (v > kLimit - total) return Fail(Invalid(orig));
    total += v;
  }
  if (negative) return Duration(static_cast<int64_t>(0 - total));  // two's complement: -2^63 fits
  if (total > kLimit - 1) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, as Go's fmtFrac + fmtInt do.
std::string FractionText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps a whole part.
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = FractionText(u, 3) + "\xC2\xB5s";
    } else {
      out = FractionText(u, 6) + "ms";
    }
  } else {
    const uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t minutes = u / 60'000'000'000ULL;
    out = FractionText(secs_ns, 9) + "s";
    if (minutes > 0) {
      const uint64_t hours = minutes / 60;
      minutes %= 60;
      out = std::to_string(minutes) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace kav
