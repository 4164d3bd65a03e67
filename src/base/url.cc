#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/quote.h"

namespace kav {
namespace {

// Failures of the parsing steps below carry only the reason; ParseUrl adds the
// `parse "<raw>": ` prefix once.
using Reason = std::optional<std::string>;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// ASCII characters a host name may hold as they are (beyond letters and digits).
bool AllowedInHost(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

enum class Mode { kPath, kHost, kUserInfo };

// Decodes percent-escapes. In a host only escapes of non-ASCII bytes (or "%25") are allowed, and
// every other ASCII byte must be one a host may hold.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail("invalid URL escape " + Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !AllowedInHost(c)) {
      return Fail("invalid character " + Quote(std::string_view(&s[i], 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidUserInfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

Reason ParseHost(std::string_view host, Url& url) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return "invalid port " + Quote(colon_port) + " after host";
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return "invalid port " + Quote(colon_port) + " after host";
  }
  auto unescaped = Unescape(host, Mode::kHost);
  if (!unescaped) return unescaped.error().What();
  url.host = std::move(*unescaped);
  return std::nullopt;
}

Reason ParseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return ParseHost(authority, url);
  if (Reason r = ParseHost(authority.substr(at + 1), url)) return r;
  std::string_view user_info = authority.substr(0, at);
  if (!ValidUserInfo(user_info)) return "net/url: invalid userinfo";
  url.has_user_info = true;
  size_t colon = user_info.find(':');
  url.user = std::string(user_info.substr(0, colon));
  if (colon != std::string_view::npos) {
    url.has_password = true;
    url.password = std::string(user_info.substr(colon + 1));
  }
  for (const std::string* part : {&url.user, &url.password}) {
    if (auto ok = Unescape(*part, Mode::kUserInfo); !ok) return ok.error().What();
  }
  return std::nullopt;
}

// Everything before the fragment.
Reason ParseReference(std::string_view rest, Url& url) {
  if (HasControlByte(rest)) return "net/url: invalid control character in URL";

  // A scheme is a letter followed by letters, digits, "+", "-" or "."; a reference whose first
  // colon comes after any other character has none.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      url.scheme = std::string(rest.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return std::nullopt;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    url.has_authority = true;
    if (Reason r = ParseAuthority(authority, url)) return r;
  }
  if (auto ok = Unescape(rest, Mode::kPath); !ok) return ok.error().What();
  url.path = std::string(rest);
  return std::nullopt;
}

// Splits "host:port" where the port is digits; otherwise the whole text is the host.
std::pair<std::string_view, std::string_view> SplitPort(std::string_view host_port) {
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    return {host_port.substr(0, colon), host_port.substr(colon + 1)};
  }
  return {host_port, {}};
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view name = SplitPort(host).first;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

std::string Url::Port() const { return std::string(SplitPort(host).second); }

std::string Url::Redacted() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority) {
      out += "//";
      if (has_user_info) out += user + (has_password ? ":xxxxx@" : "@");
      out += host;
    }
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  Url url;
  std::string_view reference = raw;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    reference = raw.substr(0, hash);
    url.has_fragment = true;
    url.fragment = std::string(raw.substr(hash + 1));
  }
  // A fault before the fragment names the text without it, one in the fragment the whole text.
  if (Reason reason = ParseReference(reference, url)) {
    return Fail("parse " + Quote(reference) + ": " + *reason);
  }
  if (url.has_fragment) {
    if (auto ok = Unescape(url.fragment, Mode::kPath); !ok) {
      return Fail("parse " + Quote(raw) + ": " + ok.error().What());
    }
  }
  return url;
}

}  // namespace kav
