/*
 * Copies one header map onto another name by name. Each source name, compared case-insensitively,
 * is handled once with all its values, and replaces what the destination held. Hop-by-hop headers
 * and the signing-keys header are skipped.
 */
#include "proxy/copy_headers.h"

#include <string>
#include <vector>

#include "auth/sigv4.h"
#include "proxy/upstream/http_client.h"

namespace kav::proxy {
void CopyHeaders(http::Headers& destination, const http::Headers& source) {
  // A linear scan over `done` for each field. The views point into `source`, which outlives the
  // loop.
  std::vector<std::string_view> done;  // names already copied, so each name is copied once, whole
  for (const http::Headers::Field& field : source) {
    const std::string_view name = field.name;
    if (upstream::IsHopByHopHeader(name) || http::EqualFold(name, kSigningKeysHeader)) continue;
    bool seen = false;
    for (std::string_view d : done) seen = seen || http::EqualFold(d, name);
    if (seen) continue;
    done.push_back(name);

    const std::vector<std::string_view> values = source.Values(name);
    std::string lower = auth::AsciiLower(name);
    if (lower.starts_with("x-amz-meta-")) {
      std::string joined;
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined.append(values[i]);
      }
      // SetExact stores the lower-case name as given. Repeated metadata values become one field,
      // so "a" and "b" give "a,b".
      destination.SetExact(lower, std::move(joined));
      continue;
    }
    // Set replaces the destination's values, then Add appends the rest, so every value of a
    // repeated header such as Set-Cookie arrives.
    destination.Set(name, std::string(values.front()));
    for (size_t i = 1; i < values.size(); ++i) destination.Add(name, std::string(values[i]));
  }
}

}  // namespace kav::proxy
