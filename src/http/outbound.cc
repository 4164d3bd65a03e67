#include "http/outbound.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <utility>

#include "http/socket_wait.h"

namespace kav::http {

namespace {
// Byte segments gathered into one write.
constexpr size_t kGather = 16;
}  // namespace

void Outbound::HoldBytes(std::span<const std::span<const char>> pieces) {
  std::string bytes;
  for (std::span<const char> piece : pieces) bytes.append(piece.data(), piece.size());
  if (bytes.empty()) return;
  held_bytes_ += bytes.size();
  segments_.push_back(Segment{.bytes = std::move(bytes), .sent = 0, .file = std::nullopt});
}

void Outbound::HoldFile(FileRange range) {
  if (range.length <= 0) return;
  segments_.push_back(Segment{.bytes = {}, .sent = 0, .file = std::move(range)});
}

Result<bool> Outbound::TrySend(Transport& transport) {
  while (!segments_.empty()) {
    Result<bool> moved = segments_.front().file ? SendFile(transport) : SendBytes(transport);
    if (!moved) {
      Clear();
      return Fail(moved.error());
    }
    if (!*moved) return false;
  }
  segments_ = {};  // the connection may wait long for its next request
  return true;
}

Result<void> Outbound::SendAll(Transport& transport) {
  for (;;) {
    KAV_ASSIGN_OR_RETURN(bool done, TrySend(transport));
    if (done) return {};
    KAV_RETURN_IF_ERROR(WaitForSocket(transport.Fd(), Wants(transport) == Transport::Want::kRead ? POLLIN : POLLOUT));
  }
}

Transport::Want Outbound::Wants(const Transport& transport) const {
  return waits_for_file_ ? Transport::Want::kWrite : transport.WriteWants();
}

void Outbound::Clear() {
  segments_ = {};
  held_bytes_ = 0;
}

Result<bool> Outbound::SendBytes(Transport& transport) {
  waits_for_file_ = false;
  std::array<std::span<const char>, kGather> pieces;
  size_t count = 0;
  for (auto it = segments_.begin(); it != segments_.end() && !it->file && count < kGather; ++it) {
    pieces[count++] = std::span<const char>(it->bytes).subspan(it->sent);
  }
  KAV_ASSIGN_OR_RETURN(size_t n, transport.TryWrite(std::span(pieces.data(), count)));
  if (n == 0) return false;
  while (n > 0) {
    Segment& front = segments_.front();
    const size_t take = std::min(n, front.bytes.size() - front.sent);
    front.sent += take;
    n -= take;
    if (front.sent == front.bytes.size()) {
      held_bytes_ -= front.bytes.size();
      segments_.erase(segments_.begin());
    }
  }
  return true;
}

Result<bool> Outbound::SendFile(Transport& transport) {
  waits_for_file_ = true;
  FileRange& rest = *segments_.front().file;
  Result<int64_t> n = transport.TrySendFile({}, rest);
  if (!n && Is(n.error(), ErrNoSendfile())) {
    // No sendfile for this file (or transport): the bytes go through a buffer, waiting for the
    // socket as they must.
    KAV_RETURN_IF_ERROR(transport.SendFile(rest));
    n = rest.length;
  }
  if (!n) return Fail(n.error());
  if (*n == 0) return false;
  rest.offset += *n;
  rest.length -= *n;
  if (rest.length == 0) segments_.erase(segments_.begin());
  return true;
}

}  // namespace kav::http
