// A stream that fails with the context's error once the context ended, so a put fed from a slow
// or endless body stops when its request does, and stores nothing.
// Used by one thread at a time; borrows the stream and the context.
#pragma once

#include "base/context.h"
#include "base/stream.h"

namespace quarn::embedded {

class ContextReader final : public kav::Reader {
 public:
  ContextReader(const kav::Context& ctx, kav::Reader& inner) : ctx_(ctx), inner_(inner) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    if (ctx_.Done()) return kav::Fail(*ctx_.Err());
    return inner_.Read(buf);
  }

 private:
  const kav::Context& ctx_;
  kav::Reader& inner_;
};

}  // namespace quarn::embedded
