/*
 * Keeps the unsent part of a response as ordered segments and drains them onto a transport.
 * HoldBytes and HoldFile append copies or file ranges. TrySend repeats SendStep, which passes up
 * to 16 leading byte segments and the file range behind them to one transport call. Consume then
 * drops the count sent from the front, across segment boundaries. A send error drops everything
 * held.
 */
#include "http/outbound.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kav::http {

namespace {
// Byte segments gathered into one write.
constexpr size_t kGather = 16;
}  // namespace

// All the pieces become one segment; an input with no bytes adds nothing.
void Outbound::HoldBytes(std::span<const std::span<const char>> pieces) {
  std::string bytes;
  for (std::span<const char> piece : pieces) bytes.append(piece.data(), piece.size());
  if (bytes.empty()) return;
  held_bytes_ += bytes.size();
  added_bytes_ += bytes.size();
  segments_.push_back(Segment{.bytes = std::move(bytes), .sent = 0, .file = std::nullopt});
}

void Outbound::HoldFile(FileRange range) {
  if (range.length <= 0) return;
  added_bytes_ += static_cast<uint64_t>(range.length);
  segments_.push_back(Segment{.bytes = {}, .sent = 0, .file = std::move(range)});
}

Result<bool> Outbound::TrySend(Transport& transport) {
  while (!segments_.empty()) {
    Result<bool> moved = SendStep(transport);
    if (!moved) {
      Clear();
      return Fail(moved.error());
    }
    if (!*moved) return false;
  }
  // Assigning an empty vector also frees its capacity.
  segments_ = {};  // the connection may wait long for its next request
  return true;
}

Result<void> Outbound::SendAll(Transport& transport) {
  for (;;) {
    KAV_ASSIGN_OR_RETURN(bool done, TrySend(transport));
    if (done) return {};
    KAV_RETURN_IF_ERROR(transport.WaitToWrite());
  }
}

Transport::Want Outbound::Wants(const Transport& transport) const { return transport.WriteWants(); }

void Outbound::Clear() {
  segments_ = {};
  held_bytes_ = 0;
}

Result<bool> Outbound::SendStep(Transport& transport) {
  std::array<std::span<const char>, kGather> pieces;
  size_t count = 0;
  auto it = segments_.begin();
  // Stops at the first file range, so one step sends at most one range and at most 16 byte
  // segments; each segment starts at its own sent offset.
  for (; it != segments_.end() && !it->file && count < kGather; ++it) {
    pieces[count++] = std::span<const char>(it->bytes).subspan(it->sent);
  }
  const std::span<const std::span<const char>> prefix(pieces.data(), count);
  int64_t n = 0;
  if (it == segments_.end() || !it->file) {
    KAV_ASSIGN_OR_RETURN(size_t written, transport.TryWrite(prefix));
    n = static_cast<int64_t>(written);
  } else if (Result<int64_t> sent = transport.TrySendFile(prefix, *it->file); sent) {
    n = *sent;
  } else if (Is(sent.error(), ErrNoSendfile())) {
    // No sendfile for this file: the bytes go through a buffer, waiting for the socket as they must.
    const FileRange& file = *it->file;
    KAV_RETURN_IF_ERROR(transport.WriteAll(prefix));
    KAV_RETURN_IF_ERROR(transport.SendFile(file));
    // WriteAll and SendFile block until done, so the prefix and the whole range count as sent.
    n = static_cast<int64_t>(PendingPieces(prefix).Bytes()) + file.length;
  } else {
    return Fail(sent.error());
  }
  // Zero means the socket took nothing; TrySend returns false and the caller waits.
  if (n == 0) return false;
  Consume(n);
  return true;
}

// Example: "abc" with 1 sent, then a 10-byte range; n = 5 takes 2 and erases the bytes, then moves
// the range to offset +3, length 7.
void Outbound::Consume(int64_t n) {
  while (n > 0) {
    Segment& front = segments_.front();
    bool done = false;
    if (front.file) {
      const int64_t take = std::min(n, front.file->length);
      front.file->offset += take;
      front.file->length -= take;
      n -= take;
      done = front.file->length == 0;
    } else {
      const size_t take = std::min(static_cast<size_t>(n), front.bytes.size() - front.sent);
      front.sent += take;
      n -= static_cast<int64_t>(take);
      done = front.sent == front.bytes.size();
      // held_bytes_ drops only when a segment is finished, so a partly sent one still counts
      // whole.
      if (done) held_bytes_ -= front.bytes.size();
    }
    if (done) segments_.erase(segments_.begin());
  }
}

}  // namespace kav::http
