#include "quarn/server/operations/chunk_wire.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <grpcpp/support/proto_buffer_reader.h>

#include "cache.pb.h"
#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::server {
namespace {

// Field 1, length-delimited: the key of GetResponse.data.
constexpr uint8_t kDataTag = 0x0A;
// A varint of 64 bits takes at most 10 bytes.
constexpr size_t kMaxVarint = 10;

kav::Error Malformed() {
  return router::StatusError(
      grpc::Status(grpc::StatusCode::INTERNAL, "malformed get answer: not a GetResponse"));
}

// The slice's destroy callback: gives the lease back to its pool.
void ReleaseLease(void* lease) {
  std::unique_ptr<common::PooledBuffer>(static_cast<common::PooledBuffer*>(lease)).reset();
}

}  // namespace

grpc::ByteBuffer EncodeChunk(common::PooledBuffer buffer, size_t size) {
  if (size == 0) return grpc::ByteBuffer(nullptr, 0);
  std::array<uint8_t, 1 + kMaxVarint> header{kDataTag};
  size_t header_size = 1;
  for (uint64_t rest = size; ; rest >>= 7) {
    if (rest < 0x80) {
      header[header_size++] = static_cast<uint8_t>(rest);
      break;
    }
    header[header_size++] = static_cast<uint8_t>((rest & 0x7f) | 0x80);
  }
  char* data = buffer.data();
  // Owned by the data slice from here on; its destroy callback is the one release.
  auto lease = std::make_unique<common::PooledBuffer>(std::move(buffer));
  const grpc::Slice slices[] = {
      grpc::Slice(header.data(), header_size),  // copied: small enough to sit inline
      grpc::Slice(data, size, &ReleaseLease, lease.release()),
  };
  return grpc::ByteBuffer(slices, 2);
}

kav::Result<void> ReceivedChunk::Assign(const grpc::ByteBuffer& message) {
  slice_ = offset_ = remaining_ = 0;
  if (!message.Valid()) return kav::Fail(Malformed());
  if (!message.Dump(&slices_).ok()) return kav::Fail(Malformed());
  const size_t total = message.Length();
  if (total == 0) return {};  // an empty chunk: protobuf leaves the field out

  // The tag and the length varint, which may straddle slices; (slice_, offset_) ends past them.
  uint64_t length = 0;
  size_t header = 0;
  bool tag_seen = false;
  bool length_done = false;
  while (!length_done && slice_ < slices_.size()) {
    const grpc::Slice& s = slices_[slice_];
    if (offset_ == s.size()) {
      ++slice_;
      offset_ = 0;
      continue;
    }
    const uint8_t byte = s.begin()[offset_++];
    ++header;
    if (!tag_seen) {
      if (byte != kDataTag) return AssignParsed(message);
      tag_seen = true;
      continue;
    }
    if (header - 1 > kMaxVarint) return AssignParsed(message);
    length |= static_cast<uint64_t>(byte & 0x7f) << (7 * (header - 2));
    length_done = (byte & 0x80) == 0;
  }
  // Anything but exactly one data field (a field more, a repeated one, a truncation) is left to
  // the general parse, which decides as any peer's parser would.
  if (!length_done || length != total - header) return AssignParsed(message);
  remaining_ = static_cast<size_t>(length);
  return {};
}

kav::Result<void> ReceivedChunk::AssignParsed(const grpc::ByteBuffer& message) {
  slice_ = offset_ = remaining_ = 0;
  slices_.clear();
  // ProtoBufferReader takes a mutable buffer but only reads it; the copy shares the slices.
  grpc::ByteBuffer bytes(message);
  grpc::ProtoBufferReader reader(&bytes);
  cache::GetResponse parsed;
  if (!parsed.ParseFromZeroCopyStream(&reader) || !reader.status().ok()) {
    return kav::Fail(Malformed());
  }
  if (parsed.data().empty()) return {};
  slices_.emplace_back(parsed.data());
  remaining_ = parsed.data().size();
  return {};
}

size_t ReceivedChunk::Read(std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size() && remaining_ > 0) {
    const grpc::Slice& s = slices_[slice_];
    const size_t n = std::min({buf.size() - done, s.size() - offset_, remaining_});
    std::memcpy(buf.data() + done, s.begin() + offset_, n);
    done += n;
    remaining_ -= n;
    offset_ += n;
    if (offset_ == s.size()) {
      ++slice_;
      offset_ = 0;
    }
  }
  return done;
}

}  // namespace quarn::server
