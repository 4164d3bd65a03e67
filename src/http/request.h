// One HTTP request as the server hands it to a handler, and its query-string helpers.
//
// A Request is filled by the server before the handler runs and stays valid until the handler
// returns; the handler may read and modify it (a copy of the fields is cheap except for the body,
// which cannot be copied). Not thread-safe: one handler owns it. Reading the body blocks on the
// client; a read fails once the request's context has ended, and a blocked read ends with an
// error when the client goes away or the server cuts the connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// Parsed query parameters: every name=value pair, decoded, in one buffer. The pairs are sorted by
// name (bytewise); the values of one name keep the order they appeared in. Cheap to build (two
// allocations whatever the number of pairs) and to search; copies are deep and independent.
class QueryValues {
 public:
  struct Pair {
    std::string_view name, value;
  };

  // The pairs in order, as views into the QueryValues (valid while it lives unchanged).
  class Pairs {
   public:
    class Iterator {
     public:
      using value_type = Pair;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      Iterator(const QueryValues* q, size_t i) : q_(q), i_(i) {}
      Pair operator*() const { return q_->At(i_); }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++i_;
        return before;
      }
      bool operator==(const Iterator& other) const { return i_ == other.i_; }

     private:
      const QueryValues* q_ = nullptr;
      size_t i_ = 0;
    };
    explicit Pairs(const QueryValues& q) : q_(q) {}
    Iterator begin() const { return Iterator(&q_, 0); }
    Iterator end() const { return Iterator(&q_, q_.slots_.size()); }
    size_t size() const { return q_.slots_.size(); }

   private:
    const QueryValues& q_;
  };

  // The first value of `name`, or "" (use Has to tell absent from empty: "?uploads" has "uploads").
  std::string_view Get(std::string_view name) const& {
    const size_t i = First(name);
    return i < slots_.size() && NameAt(i) == name ? ValueAt(i) : std::string_view{};
  }
  // A view into a temporary would dangle: keep the QueryValues in a variable.
  std::string_view Get(std::string_view name) const&& = delete;
  bool Has(std::string_view name) const {
    const size_t i = First(name);
    return i < slots_.size() && NameAt(i) == name;
  }
  // Every value of `name` in order.
  std::vector<std::string_view> Values(std::string_view name) const&& = delete;
  std::vector<std::string_view> Values(std::string_view name) const& {
    std::vector<std::string_view> values;
    for (size_t i = First(name); i < slots_.size() && NameAt(i) == name; ++i) values.push_back(ValueAt(i));
    return values;
  }
  bool Empty() const { return slots_.empty(); }
  Pairs All() const& { return Pairs(*this); }
  Pairs All() const&& = delete;
  Pair At(size_t i) const { return {NameAt(i), ValueAt(i)}; }

 private:
  friend QueryValues ParseQueryLenient(std::string_view raw, std::optional<Error>* first_error);

  // Where a pair's name and value lie in `text_`: offsets, so that copies and moves stay valid.
  struct Slot {
    size_t name_at, name_size, value_at, value_size;
  };

  std::string_view NameAt(size_t i) const { return std::string_view(text_).substr(slots_[i].name_at, slots_[i].name_size); }
  std::string_view ValueAt(size_t i) const {
    return std::string_view(text_).substr(slots_[i].value_at, slots_[i].value_size);
  }
  // The first pair whose name is not less than `name`.
  size_t First(std::string_view name) const {
    size_t low = 0, high = slots_.size();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (NameAt(mid) < name) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  std::string text_;
  std::vector<Slot> slots_;
};

namespace query_detail {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace query_detail

// Appends `s` to `out` with %XX escapes decoded; with `plus_is_space` (query strings) "+" means a
// space. A "%" not followed by two hex digits is an error: invalid URL escape "%zz" (then `out`
// holds a part of `s`: the caller cuts it back).
inline Result<void> AppendUnescaped(std::string& out, std::string_view s, bool plus_is_space) {
  // Written through a pointer into room for the whole input (decoding never lengthens), then cut
  // to what was written: every request's query passes here.
  const size_t at = out.size();
  out.resize(at + s.size());
  char* p = out.data() + at;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (s.size() < i + 3 || query_detail::HexValue(s[i + 1]) < 0 ||
          query_detail::HexValue(s[i + 2]) < 0) {
        out.resize(static_cast<size_t>(p - out.data()));
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      *p++ = static_cast<char>(query_detail::HexValue(s[i + 1]) * 16 + query_detail::HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      *p++ = ' ';
    } else {
      *p++ = c;
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return {};
}

// Decodes %XX escapes, as AppendUnescaped.
inline Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  KAV_RETURN_IF_ERROR(AppendUnescaped(out, s, plus_is_space));
  return out;
}

// Parses a raw query string the way S3 clients expect of a Go server: pairs split on "&", name and
// value split at the first "=", both unescaped with "+" as a space; empty pairs are skipped. A pair
// with a bad escape or a ";" anywhere in it is left out. `first_error`, when given, receives the first
// such fault; the pairs that parsed are returned either way.
inline QueryValues ParseQueryLenient(std::string_view raw, std::optional<Error>* first_error) {
  QueryValues values;
  if (raw.empty()) return values;
  auto note = [&](Error err) {
    if (first_error != nullptr && !first_error->has_value()) *first_error = std::move(err);
  };
  values.text_.reserve(raw.size());  // decoding never lengthens
  values.slots_.reserve(static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1);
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
    const size_t start = values.text_.size();
    Result<void> n = AppendUnescaped(values.text_, name, true);
    const size_t name_end = values.text_.size();
    Result<void> v = n ? AppendUnescaped(values.text_, value, true) : Result<void>();
    if (!n || !v) {
      note(!n ? n.error() : v.error());
      values.text_.resize(start);
      continue;
    }
    values.slots_.push_back({start, name_end - start, name_end, values.text_.size() - name_end});
  }
  std::stable_sort(values.slots_.begin(), values.slots_.end(),
                   [&values](const QueryValues::Slot& a, const QueryValues::Slot& b) {
                     const std::string_view text = values.text_;
                     return text.substr(a.name_at, a.name_size) < text.substr(b.name_at, b.name_size);
                   });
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

  // The query parameters, leniently parsed (faulty pairs left out). Parsed once and kept while
  // raw_query stays the same; like the rest of the request, not for use by two threads at once
  // (the server parses it before the handler runs, so that reading it then writes nothing).
  const QueryValues& Query() const&;
  const QueryValues& Query() const&& = delete;
  // The request target as on the wire: raw path plus "?" and raw query when there is one.
  std::string RequestUri() const { return raw_query.empty() ? raw_path : raw_path + "?" + raw_query; }

 private:
  mutable std::string parsed_query_;  // the raw_query that query_ holds
  mutable std::optional<QueryValues> query_;
};

inline const QueryValues& Request::Query() const& {
  if (!query_ || parsed_query_ != raw_query) {
    query_ = ParseQueryLenient(raw_query, nullptr);
    parsed_query_ = raw_query;
  }
  return *query_;
}

}  // namespace kav::http
