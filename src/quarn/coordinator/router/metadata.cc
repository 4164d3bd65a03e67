/*
 * Reads and writes the gRPC metadata that travels with forwarded cache calls: the ring epoch, the
 * hop count, a forwarded flag and the origin node. ExtractRequestMetadata turns a call's incoming
 * headers into a RequestMetadata, reading bad numbers as 0 and percent-decoding the origin.
 * NextHop checks the hop limit and builds the next node's metadata. AttachForwardingMetadata
 * writes that metadata onto an outgoing context, percent-encoding the origin. IncrementHopCount
 * chains these two for one forward, and SetResponseMetadata puts the epoch into a server's initial
 * response metadata.
 */
#include "quarn/coordinator/router/metadata.h"

#include <charconv>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::router {
namespace {

std::string_view View(grpc::string_ref s) { return std::string_view(s.data(), s.size()); }

// The first value of `key`, or nothing.
std::optional<std::string_view> First(const IncomingMetadata& md, std::string_view key) {
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return std::nullopt;
  return View(it->second);
}

// A whole decimal number (a signed one may start with "+" or "-"); anything else, or a number out
// of range, reads 0.
template <typename T>
T ParseOrZero(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  if constexpr (std::is_signed_v<T>) {
    // from_chars rejects a leading "+", so it is stripped here. A "-" right after it would then
    // parse, so "+-5" is refused. "+12" reads 12 and "-3" reads -3; for the unsigned type both
    // "+5" and "-5" read 0.
    if (s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') return 0;
    }
  }
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text also gives 0: "12ab" stops at "a". "99999999999999999999" overflows uint64 and
  // reports result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

// Also escapes "%", or a literal "%41" in an origin would decode to "A".
bool NeedsEscape(unsigned char c) { return c < 0x20 || c > 0x7e || c == '%'; }

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (NeedsEscape(c)) {
      // Each escaped byte becomes two uppercase hex digits: a newline becomes "%0A", and "é" in
      // UTF-8 becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of PercentEncode; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%". In "a%4" the "%" sits at index 1 of 3, and 1+2 is not
    // below 3, so it is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

RequestMetadata ExtractRequestMetadata(const IncomingMetadata& incoming) {
  RequestMetadata md;
  md.ring_epoch = ParseOrZero<uint64_t>(First(incoming, kRingEpochKey));
  md.hop_count = ParseOrZero<int64_t>(First(incoming, kHopKey));
  // Only the exact text "true" sets forwarded; any other value, or no header, leaves it false.
  md.forwarded = First(incoming, kForwardedKey) == std::optional<std::string_view>("true");
  if (auto origin = First(incoming, kOriginKey)) md.origin_node = PercentDecode(*origin);
  return md;
}

void AttachForwardingMetadata(grpc::ClientContext& ctx, const RequestMetadata& md) {
  ctx.AddMetadata(std::string(kRingEpochKey), std::to_string(md.ring_epoch));
  ctx.AddMetadata(std::string(kHopKey), std::to_string(md.hop_count));
  ctx.AddMetadata(std::string(kForwardedKey), md.forwarded ? "true" : "false");
  ctx.AddMetadata(std::string(kOriginKey), PercentEncode(md.origin_node));
}

grpc::Status CheckHopCount(int64_t hop_count) {
  // A hop count equal to kMaxHops still passes; one more fails with RESOURCE_EXHAUSTED.
  if (hop_count <= kMaxHops) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("max hop count exceeded ({} hops, max {})", hop_count, kMaxHops));
}

kav::Result<RequestMetadata> NextHop(const RequestMetadata& incoming,
                                     std::string_view local_node_id) {
  if (grpc::Status st = CheckHopCount(incoming.hop_count); !st.ok()) {
    return kav::Fail(StatusError(st));
  }
  RequestMetadata next;
  next.ring_epoch = incoming.ring_epoch;
  // A call that arrives with hop count h leaves with h+1. The first forward has no origin yet and
  // names this node; later hops keep that origin.
  next.hop_count = incoming.hop_count + 1;
  next.forwarded = true;
  next.origin_node =
      incoming.origin_node.empty() ? std::string(local_node_id) : incoming.origin_node;
  return next;
}

kav::Result<void> IncrementHopCount(grpc::ClientContext& outgoing, const RequestMetadata& incoming,
                                    std::string_view local_node_id) {
  KAV_ASSIGN_OR_RETURN(RequestMetadata next, NextHop(incoming, local_node_id));
  AttachForwardingMetadata(outgoing, next);
  return {};
}

void SetResponseMetadata(grpc::ServerContextBase& ctx, const ResponseMetadata& md) {
  ctx.AddInitialMetadata(std::string(kRingEpochKey), std::to_string(md.ring_epoch));
}

}  // namespace quarn::router
