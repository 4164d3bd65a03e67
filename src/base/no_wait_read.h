// A capability of some readers (base/stream.h): handing over bytes that have already arrived
// without waiting for more, for consumers that gather short reads into larger pieces without
// holding back what came. A consumer asks a Reader for it with dynamic_cast.
//
// Same threading as the Reader that has it: one thread at a time.
#pragma once

#include <cstddef>
#include <span>

namespace kav {

class NoWaitRead {
 public:
  virtual ~NoWaitRead() = default;

  // Up to buf.size() bytes that have already arrived: 0 when none have (or the stream ended or
  // failed; the next Read tells which). Never waits.
  virtual size_t ReadNoWait(std::span<char> buf) = 0;
};

}  // namespace kav
