/*
 * Builds and checks the frames that carry gossip messages. A frame is a version byte, a flags
 * byte, the sender's clock in milliseconds and the serialized protobuf, followed by an HMAC when a
 * key is set. EncodeFrame writes these fields in that order. DecodeFrame checks them in a fixed
 * order: size cap, header length, version, flag bits, key requirement, MAC, clock skew, and
 * finally protobuf parsing. The first failed check decides the DropReason. With no key configured,
 * a signed frame has its MAC stripped unchecked.
 */
#include "quarn/coordinator/gossip/frame.h"

#include "base/crypto.h"

namespace quarn::gossip {
namespace {

// Bit 0 of the flags byte; a frame with any other bit set is rejected as malformed.
constexpr uint8_t kSignedFlag = 1;
// Names the frame-key scheme and its version; every node of a cluster must use the same text.
constexpr std::string_view kFrameKeyLabel = "kav-gossip-frame-auth-1";

std::string_view AsText(const FrameKey& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The secret is the HMAC key and label plus access key is the message, so changing either
// credential changes the frame key.
FrameKey DeriveFrameKey(std::string_view access_key, std::string_view secret_key) {
  std::string message;
  message.reserve(kFrameKeyLabel.size() + access_key.size());
  message.append(kFrameKeyLabel).append(access_key);
  return kav::HmacSHA256(secret_key, message);
}

std::string_view DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kOversize: return "oversize";
    case DropReason::kTruncated: return "truncated";
    case DropReason::kVersion: return "version";
    case DropReason::kUnauthenticated: return "unauthenticated";
    case DropReason::kStale: return "stale";
    case DropReason::kMalformed: return "malformed";
    case DropReason::kUnknownCodec: return "unknown_codec";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to DropReason.
  return "unknown";
}

std::string EncodeFrame(const proto::Message& message, const FrameOptions& options,
                        std::chrono::system_clock::time_point now) {
  std::string frame;
  const size_t body = message.ByteSizeLong();
  frame.reserve(kFrameHeaderSize + body + kFrameMacSize);
  frame.push_back(static_cast<char>(kFrameVersion));
  frame.push_back(static_cast<char>(options.key ? kSignedFlag : 0));
  const uint64_t ms = static_cast<uint64_t>(UnixMillis(now));
  // Big-endian: the most significant byte goes first, so 256 ms becomes 00 00 00 00 00 00 01 00.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(ms >> shift));
  message.AppendToString(&frame);
  if (options.key) {
    // The MAC covers the header and body together, so the flags and timestamp are authenticated
    // along with the message.
    frame.append(AsText(kav::HmacSHA256(*options.key, frame)));
  }
  return frame;
}

std::expected<proto::Message, DropReason> DecodeFrame(std::string_view frame,
                                                      const FrameOptions& options,
                                                      std::chrono::system_clock::time_point now) {
  // The size cap applies to the whole frame, MAC included, and is checked first so an oversized
  // frame is never parsed.
  if (frame.size() > options.max_frame) return std::unexpected(DropReason::kOversize);
  if (frame.size() < kFrameHeaderSize) return std::unexpected(DropReason::kTruncated);
  if (static_cast<uint8_t>(frame[0]) != kFrameVersion) return std::unexpected(DropReason::kVersion);
  const uint8_t flags = static_cast<uint8_t>(frame[1]);
  if ((flags & ~kSignedFlag) != 0) return std::unexpected(DropReason::kMalformed);
  const bool is_signed = (flags & kSignedFlag) != 0;
  // A keyed receiver refuses unsigned frames; an unkeyed one takes both kinds.
  if (options.key && !is_signed) return std::unexpected(DropReason::kUnauthenticated);

  std::string_view payload = frame.substr(kFrameHeaderSize);
  if (is_signed) {
    // A 20-byte signed frame leaves a 10-byte payload, less than the 32-byte MAC, so it is
    // reported as truncated.
    if (payload.size() < kFrameMacSize) return std::unexpected(DropReason::kTruncated);
    payload.remove_suffix(kFrameMacSize);
    if (options.key) {
      const std::string_view covered = frame.substr(0, frame.size() - kFrameMacSize);
      const FrameKey want = kav::HmacSHA256(*options.key, covered);
      if (!kav::ConstantTimeEquals(AsText(want), frame.substr(frame.size() - kFrameMacSize))) {
        return std::unexpected(DropReason::kUnauthenticated);
      }
      uint64_t ms = 0;
      // Rebuilds the big-endian timestamp from bytes 2 to 9, mirroring the loop in EncodeFrame.
      for (size_t i = 2; i < kFrameHeaderSize; ++i) ms = (ms << 8) | static_cast<uint8_t>(frame[i]);
      // Skew is only checked once the MAC has proved the timestamp. With a 30000 ms limit, a frame
      // stamped now and read 60 s later gives skew -60000, which is stale; read 29 s later it
      // passes.
      const int64_t skew = static_cast<int64_t>(ms) - UnixMillis(now);
      if (skew > options.max_skew.count() || -skew > options.max_skew.count()) {
        return std::unexpected(DropReason::kStale);
      }
    }
  }
  proto::Message message;
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::unexpected(DropReason::kMalformed);
  }
  return message;
}

}  // namespace quarn::gossip
