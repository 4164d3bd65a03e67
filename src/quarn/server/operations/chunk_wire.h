// The chunks of a get (GetResponse messages) in their wire form, so that a value's bytes go from a
// pooled buffer to the socket, and from the received bytes to a reader's buffer, without being
// copied into or out of a message on the way.
//
// A GetResponse has one field, `bytes data = 1`: its encoding is the tag byte 0x0A, the data's
// length as a varint, then the data (an empty chunk encodes as no bytes at all). EncodeChunk writes
// exactly what protobuf writes for such a message, so a peer that parses GetResponse reads it.
// ReceivedChunk reads that form in place and hands any other encoding (a field a later version
// adds, a field repeated) to protobuf's own parser, so every message reads as protobuf reads it.
//
// EncodeChunk is a pure function, safe from any thread. A ReceivedChunk is used by one thread at a
// time; it holds references to the received bytes (no copy) until it is assigned again or destroyed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "base/error.h"
#include "quarn/common/bufferpool.h"

namespace quarn::server {

// A GetResponse whose data are the first `size` bytes of `buffer` (size <= buffer.size()). The
// message refers to the buffer instead of copying it and owns it: the buffer goes back to its pool
// once gRPC has sent the message and dropped its last reference, on whichever thread that is.
grpc::ByteBuffer EncodeChunk(common::PooledBuffer buffer, size_t size);

// The data of one received GetResponse, read out in order.
class ReceivedChunk {
 public:
  // Takes `message` as the current chunk, dropping what was left of the previous one. Fails with
  // an Internal status error (router::StatusCodeOf) when the bytes are no GetResponse.
  kav::Result<void> Assign(const grpc::ByteBuffer& message);

  // Data bytes not read yet.
  size_t Remaining() const { return remaining_; }

  // Copies up to buf.size() of the remaining bytes into `buf`; the count (0 once all were read).
  size_t Read(std::span<char> buf);

 private:
  // The general parse, for encodings other than the tag-length-data form.
  kav::Result<void> AssignParsed(const grpc::ByteBuffer& message);

  std::vector<grpc::Slice> slices_;  // the message's bytes; kept allocated between chunks
  size_t slice_ = 0;                 // the slice holding the next data byte
  size_t offset_ = 0;                // the next data byte's offset in that slice
  size_t remaining_ = 0;
};

}  // namespace quarn::server
