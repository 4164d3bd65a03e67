// The envelope of every gossip message on the wire, and the key that authenticates it.
//
// A frame is: version (1 byte, kFrameVersion) | flags (1 byte; bit 0: signed) | sender's clock in
// Unix milliseconds (8 bytes, big-endian) | the protobuf Message | with bit 0, HMAC-SHA-256 (32
// bytes) of everything before it. With a key, a receiver drops every frame that is unsigned, wrongly
// signed, or whose timestamp lies more than `max_skew` from its own clock, so a frame captured on
// the wire cannot be replayed later; without a key, frames are read unchecked. Frames larger than
// `max_frame` are never parsed. Over TCP a frame is preceded by its length (4 bytes, big-endian).
// Free functions; thread-safe, non-blocking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gossip.pb.h"

namespace quarn::gossip {

inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderSize = 10;
inline constexpr size_t kFrameMacSize = 32;
// A larger message goes by TCP: it stays below common path MTUs, so UDP never fragments.
inline constexpr size_t kMaxPacketSize = 1400;
inline constexpr size_t kDefaultMaxFrameSize = 16 << 20;

using FrameKey = std::array<uint8_t, 32>;

// The key every node of a cluster derives from the gateway's credential pair, the way the cache RPC
// token is derived, under a label of its own so that the two never coincide.
FrameKey DeriveFrameKey(std::string_view access_key, std::string_view secret_key);

struct FrameOptions {
  std::optional<FrameKey> key;  // sign and check frames when set
  size_t max_frame = kDefaultMaxFrameSize;
  std::chrono::milliseconds max_skew{30'000};
};

// Why an inbound frame was dropped; each reason has its own counter.
enum class DropReason { kOversize, kTruncated, kVersion, kUnauthenticated, kStale, kMalformed, kUnknownCodec };
inline constexpr size_t kDropReasonCount = 7;
std::string_view DropReasonName(DropReason reason);

std::string EncodeFrame(const proto::Message& message, const FrameOptions& options,
                        std::chrono::system_clock::time_point now);

std::expected<proto::Message, DropReason> DecodeFrame(std::string_view frame,
                                                      const FrameOptions& options,
                                                      std::chrono::system_clock::time_point now);

}  // namespace quarn::gossip
