/*
 * Provides the default behaviour shared by the transports: blocking writes and file sends built
 * from the non-blocking Try steps, plus PendingPieces, which tracks the unsent tail of a gathered
 * write. WriteAllByTries and SendFileByTries loop on TryWrite and TrySendFile. When a step moves
 * no bytes, they call WaitToWrite and then offer the same bytes again.
 */
#include "http/transport.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <vector>

#include "http/socket_wait.h"

namespace kav::http {

const Error& ErrNoSendfile() {
  static const Error err("sendfile: not supported for this file");
  return err;
}

// Counts the offered bytes before calling WriteAll, because a successful WriteAll leaves nothing
// unsent, so the total offered is the number taken.
Result<size_t> Transport::TryWrite(std::span<const std::span<const char>> pieces) {
  size_t total = 0;
  for (std::span<const char> piece : pieces) total += piece.size();
  KAV_RETURN_IF_ERROR(WriteAll(pieces));
  return total;
}

Result<int64_t> Transport::TrySendFile(std::span<const std::span<const char>>, const FileRange&) {
  return Fail(ErrNoSendfile());
}

Result<void> Transport::WaitToWrite() {
  // TLS may need to read before it can write, so the poll event follows WriteWants rather than
  // always being POLLOUT.
  return WaitForSocket(Fd(), WriteWants() == Want::kRead ? POLLIN : POLLOUT);
}

Result<void> Transport::WriteAllByTries(std::span<const std::span<const char>> pieces) {
  PendingPieces left(pieces);
  while (!left.Empty()) {
    KAV_ASSIGN_OR_RETURN(size_t n, TryWrite(left.Left()));
    if (n == 0) {
      KAV_RETURN_IF_ERROR(WaitToWrite());
      continue;
    }
    left.Consume(n);
  }
  return {};
}

Result<void> Transport::SendFileByTries(const FileRange& range) {
  FileRange rest = range;
  while (rest.length > 0) {
    Result<int64_t> n = TrySendFile({}, rest);
    if (!n && Is(n.error(), ErrNoSendfile())) return Writer::SendFile(rest);  // counted as buffered
    if (!n) return Fail(n.error());
    if (*n == 0) {
      KAV_RETURN_IF_ERROR(WaitToWrite());
      continue;
    }
    rest.offset += *n;
    rest.length -= *n;
  }
  return {};
}

PendingPieces::PendingPieces(std::span<const std::span<const char>> pieces) {
  if (pieces.size() <= kInPlace) {
    std::copy(pieces.begin(), pieces.end(), in_place_.begin());
    left_ = std::span(in_place_.data(), pieces.size());
  } else {
    spilled_.assign(pieces.begin(), pieces.end());
    left_ = spilled_;
  }
  DropEmpty();
}

size_t PendingPieces::Bytes() const {
  size_t total = 0;
  for (std::span<const char> piece : left_) total += piece.size();
  return total;
}

// For example, with pieces of 3 and 5 bytes, Consume(4) drops the first piece, leaving n = 1, and
// then cuts the second piece to its last 4 bytes.
void PendingPieces::Consume(size_t n) {
  while (n > 0 && !left_.empty() && n >= left_.front().size()) {
    n -= left_.front().size();
    left_ = left_.subspan(1);
  }
  if (n > 0 && !left_.empty()) left_.front() = left_.front().subspan(n);
  DropEmpty();
}

void PendingPieces::DropEmpty() {
  while (!left_.empty() && left_.front().empty()) left_ = left_.subspan(1);
}

}  // namespace kav::http
