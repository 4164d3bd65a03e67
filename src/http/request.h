// One HTTP request as the server hands it to a handler, and its query-string helpers.
//
// A Request is filled by the server before the handler runs and stays valid until the handler
// returns; the handler may read and modify it (a copy of the fields is cheap except for the body,
// which cannot be copied). Not thread-safe: one handler owns it. Reading the body blocks on the
// client; a read fails once the request's context has ended, and a blocked read ends with an
// error when the client goes away or the server cuts the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "http/headers.h"

namespace kav::http {

// Parsed query parameters: name -> values in the order they appeared. Names are sorted.
class QueryValues {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  QueryValues() = default;
  explicit QueryValues(Map values) : values_(std::move(values)) {}

  // The first value of `name`, or "" (use Has to tell absent from empty: "?uploads" has "uploads").
  std::string_view Get(std::string_view name) const& {
    auto it = values_.find(name);
    return it == values_.end() || it->second.empty() ? std::string_view{} : it->second.front();
  }
  // A view into a temporary would dangle: keep the QueryValues in a variable.
  std::string_view Get(std::string_view name) const&& = delete;
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  const std::vector<std::string>& Values(std::string_view name) const&& = delete;
  const std::vector<std::string>& Values(std::string_view name) const& {
    static const std::vector<std::string> kNone;
    auto it = values_.find(name);
    return it == values_.end() ? kNone : it->second;
  }
  void Add(std::string name, std::string value) { values_[std::move(name)].push_back(std::move(value)); }
  void Del(std::string_view name) {
    if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  }
  bool Empty() const { return values_.empty(); }
  const Map& All() const { return values_; }

 private:
  Map values_;
};

namespace query_detail {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace query_detail

// Decodes %XX escapes; with `plus_is_space` (query strings) "+" means a space. A "%" not followed
// by two hex digits is an error: invalid URL escape "%zz".
inline Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (s.size() < i + 3 || query_detail::HexValue(s[i + 1]) < 0 ||
          query_detail::HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out.push_back(static_cast<char>(query_detail::HexValue(s[i + 1]) * 16 +
                                      query_detail::HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses a raw query string the way S3 clients expect of a Go server: pairs split on "&", name and
// value split at the first "=", both unescaped with "+" as a space; empty pairs are skipped. A pair
// with a bad escape or a ";" anywhere in it is left out. `first_error`, when given, receives the first
// such fault; the pairs that parsed are returned either way.
inline QueryValues ParseQueryLenient(std::string_view raw, std::optional<Error>* first_error) {
  QueryValues values;
  auto note = [&](Error err) {
    if (first_error != nullptr && !first_error->has_value()) *first_error = std::move(err);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    Result<std::string> n = Unescape(name, true);
    if (!n) {
      note(n.error());
      continue;
    }
    Result<std::string> v = Unescape(value, true);
    if (!v) {
      note(v.error());
      continue;
    }
    values.Add(std::move(*n), std::move(*v));
  }
  return values;
}

// Strict form: any fault in the query string is an error.
inline Result<QueryValues> ParseQuery(std::string_view raw) {
  std::optional<Error> err;
  QueryValues values = ParseQueryLenient(raw, &err);
  if (err) return Fail(*err);
  return values;
}

struct Request {
  std::string method;      // "GET", as received (methods are case-sensitive)
  std::string raw_path;    // the path as on the wire, escapes kept: "/bucket/a%2Fb"
  std::string path;        // the path with escapes decoded: "/bucket/a/b"
  std::string raw_query;   // after "?", escapes kept, without the "?"
  Headers headers;         // as received, in order
  std::string host;        // the Host header (or the authority of an absolute target)
  std::string remote_addr; // "ip:port" of the client
  int64_t content_length = 0;  // declared body length: 0 without a body, -1 when chunked
  bool tls = false;        // arrived over TLS
  ContextPtr ctx;          // ends when the client goes away, the server stops, or the handler returns
  // The body as a stream, owned by the server; never null while a handler runs. Read blocks
  // until at least one byte is available, the body ends (returns 0) or the connection fails (an
  // error). The first Read of a request that sent `Expect: 100-continue` answers "100 Continue"
  // before waiting for data.
  kav::Reader* body = nullptr;

  // The query parameters, leniently parsed (faulty pairs left out).
  QueryValues Query() const { return ParseQueryLenient(raw_query, nullptr); }
  // The request target as on the wire: raw path plus "?" and raw query when there is one.
  std::string RequestUri() const { return raw_query.empty() ? raw_path : raw_path + "?" + raw_query; }
};

}  // namespace kav::http
