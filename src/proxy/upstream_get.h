// A client's GET as the upstream is sent it: a copy, without the body a GET has not, so that a fetch
// that outlives the request that started it never reaches into that request.
// Not thread-safe; a fetch's threads share it only to read it. Not movable: the copy points at its
// own empty body.
#pragma once

#include <span>

#include "base/error.h"
#include "base/stream.h"
#include "http/request.h"

namespace kav::proxy {

struct UpstreamGet {
  explicit UpstreamGet(const http::Request& r) : request(r) {
    request.body = &body;
    request.content_length = 0;
  }
  UpstreamGet(const UpstreamGet&) = delete;
  UpstreamGet& operator=(const UpstreamGet&) = delete;

  // The body of the copied request: a GET sends none.
  class NoBody final : public Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  };

  NoBody body;
  http::Request request;
};

}  // namespace kav::proxy
