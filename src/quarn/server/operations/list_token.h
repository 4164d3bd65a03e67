// The continuation token of a cluster-wide listing: for each node, the last key listed from it,
// and the prefix the listing belongs to. On the wire: standard Base64 (padded) of the compact JSON
// {"node_cursors":{<node id>:<key>,...},"prefix":<text>}, node IDs ascending. Keys and prefixes are
// bytes: bytes outside ASCII are written as \u00XX escapes, one per byte, so every key survives the
// round trip exactly. The token is opaque to callers; any node decodes what any node encoded.
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::server {

using NodeCursors = std::map<std::string, std::string, std::less<>>;

struct ParsedToken {
  NodeCursors cursors;
  bool plain_start_key = false;  // the token is no encoded token: a start key for every node
};

// No cursors give the empty token.
std::string EncodeContinuationToken(const NodeCursors& cursors, std::string_view prefix);

// An empty token: no cursors. Text that is not Base64 of such a JSON object: a plain start key.
// Fails with "prefix mismatch: token has '<p>', request has '<q>'" for another prefix's token.
kav::Result<ParsedToken> ParseContinuationToken(std::string_view token, std::string_view prefix);

}  // namespace quarn::server
