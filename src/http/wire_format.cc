/*
 * Provides helpers for the HTTP/1.1 wire format: token-character tests, canonical casing of header
 * names, the Date header's time format, reason phrases by status, and whether a response may carry
 * a body. Each function maps its arguments to a result with no shared state, and
 * CanonicalHeaderKey builds on IsTokenChar.
 */
#include "http/wire_format.h"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace kav::http {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Any non-token byte keeps the name exactly as given, so only names made wholly of token
// characters are recased.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // The first letter and each letter right after a hyphen become upper case, and every other
  // letter becomes lower case. Digits and symbols pass through unchanged but still reset the flag,
  // so "content-MD5" becomes "Content-Md5".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HttpDate(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // Years 0 to 9999 by calendar arithmetic: gmtime_r takes the C library's time-zone lock, which
  // every thread answering a request would share. Other times as gmtime_r has them.
  constexpr std::time_t kYear0 = -62167219200, kYear10000 = 253402300800;
  if (t >= kYear0 && t < kYear10000) {
    using namespace std::chrono;
    // floor<days> rounds toward the earlier day, so for a time before 1970 the time of day from at
    // - day stays between 0 and 23:59:59 rather than going negative.
    const sys_seconds at{seconds(t)};
    const sys_days day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss time(at - day);
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    // c_encoding counts Sunday as 0, which matches the order of kDays and the tm_wday convention.
    tm.tm_wday = static_cast<int>(weekday(day).c_encoding());
    tm.tm_hour = static_cast<int>(time.hours().count());
    tm.tm_min = static_cast<int>(time.minutes().count());
    tm.tm_sec = static_cast<int>(time.seconds().count());
  } else {
    gmtime_r(&t, &tm);
  }
  // The year is padded to four digits, so year 5 prints as 0005; tm_mon and tm_wday index the name
  // tables directly.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Codes not listed, such as 418, yield an empty view. The returned text points at string literals,
// so it stays valid after the call.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// A HEAD response never carries a body, whatever its status, and neither do 1xx, 204 and 304
// responses; every other status allows one.
bool BodyAllowed(int status, std::string_view method) {
  if (method == "HEAD") return false;
  if (status >= 100 && status < 200) return false;
  return status != 204 && status != 304;
}

}  // namespace kav::http
