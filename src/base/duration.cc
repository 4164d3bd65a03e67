#include "base/duration.h"

#include <cstdint>
#include <limits>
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

Error Invalid(std::string_view text) { return Error("time: invalid duration " + Quote(text)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return Fail(Invalid(orig));
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!text.empty()) {
    // The integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (whole > (kMax - (text[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    const bool had_whole = i > 0;
    if (overflow) return Fail(Invalid(orig));
    text.remove_prefix(i);
    // The fraction, kept to the precision that fits.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(text[j] - '0');
          scale *= 10;
        }
        ++j;
      }
      had_frac = j > 0;
      text.remove_prefix(j);
    }
    if (!had_whole && !had_frac) return Fail(Invalid(orig));
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    const auto unit = UnitNanos(text.substr(0, u));
    if (!unit) {
      return Fail(Error("time: unknown unit " + Quote(text.substr(0, u)) + " in duration " + Quote(orig)));
    }
    text.remove_prefix(u);
    if (whole > kMax / *unit) return Fail(Invalid(orig));
    uint64_t v = whole * *unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMax) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMax) return Fail(Invalid(orig));
  }
  const auto signed_total = static_cast<int64_t>(total);
  return Duration(negative ? -signed_total : signed_total);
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
