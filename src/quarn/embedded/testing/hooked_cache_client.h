// A CacheClient that runs a test's hook before each operation of another client, to inject a
// failure or to act at a chosen moment of a caller's sequence (an invalidation in the middle of a
// fill). It wraps any implementation, so one set of tests covers them all; it also counts calls.
//
// Thread-safe as the wrapped client is. The hook runs on the caller's thread without a lock held,
// so it may call this client (or the layer above it) again. For tests only (header-only).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quarn/embedded/cache_client.h"

namespace quarn::embedded::testing {

class HookedCacheClient final : public CacheClient {
 public:
  enum class Op { kGet, kGetLinked, kGetStream, kGetRangeStream, kPut, kPutStream, kPutInvalidation, kDelete, kCount };

  // Runs before the operation; an error returned fails it without reaching the wrapped client.
  using Hook = std::function<std::optional<kav::Error>(Op op, std::string_view key)>;

  explicit HookedCacheClient(std::shared_ptr<CacheClient> inner) : inner_(std::move(inner)) {}

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // Calls of `op` so far (failed ones included).
  int Calls(Op op) const {
    std::lock_guard lock(mu_);
    return calls_[static_cast<size_t>(op)];
  }
  int TotalCalls() const {
    std::lock_guard lock(mu_);
    int total = 0;
    for (int n : calls_) total += n;
    return total;
  }

  kav::Result<std::optional<std::string>> Get(const kav::Context& ctx, std::string_view key) override {
    if (auto failed = Enter(Op::kGet, key)) return std::unexpected(*failed);
    return inner_->Get(ctx, key);
  }
  // The hook sees the first key; the linked keys are read inside the wrapped client's call.
  kav::Result<common::LinkedValues> GetLinked(const kav::Context& ctx, std::string_view key,
                                              common::LinkedKeys& next) override {
    if (auto failed = Enter(Op::kGetLinked, key)) return std::unexpected(*failed);
    return inner_->GetLinked(ctx, key, next);
  }
  kav::Result<std::unique_ptr<kav::Reader>> GetStream(const kav::Context& ctx, std::string_view key) override {
    if (auto failed = Enter(Op::kGetStream, key)) return std::unexpected(*failed);
    return inner_->GetStream(ctx, key);
  }
  kav::Result<std::unique_ptr<kav::Reader>> GetRangeStream(const kav::Context& ctx, std::string_view key,
                                                           int64_t start, std::optional<int64_t> end) override {
    if (auto failed = Enter(Op::kGetRangeStream, key)) return std::unexpected(*failed);
    return inner_->GetRangeStream(ctx, key, start, end);
  }
  kav::Result<void> Put(const kav::Context& ctx, std::string_view key, std::string_view value,
                        int64_t ttl_seconds) override {
    if (auto failed = Enter(Op::kPut, key)) return std::unexpected(*failed);
    return inner_->Put(ctx, key, value, ttl_seconds);
  }
  kav::Result<void> PutStream(const kav::Context& ctx, std::string_view key, kav::Reader& value,
                              int64_t ttl_seconds) override {
    if (auto failed = Enter(Op::kPutStream, key)) return std::unexpected(*failed);
    return inner_->PutStream(ctx, key, value, ttl_seconds);
  }
  kav::Result<void> PutInvalidation(const kav::Context& ctx, std::string_view key,
                                    std::string_view value, int64_t ttl_seconds) override {
    if (auto failed = Enter(Op::kPutInvalidation, key)) return std::unexpected(*failed);
    return inner_->PutInvalidation(ctx, key, value, ttl_seconds);
  }
  kav::Result<void> Delete(const kav::Context& ctx, std::string_view key) override {
    if (auto failed = Enter(Op::kDelete, key)) return std::unexpected(*failed);
    return inner_->Delete(ctx, key);
  }

 private:
  std::optional<kav::Error> Enter(Op op, std::string_view key) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      ++calls_[static_cast<size_t>(op)];
      hook = hook_;
    }
    if (hook) return hook(op, key);
    return std::nullopt;
  }

  const std::shared_ptr<CacheClient> inner_;
  mutable std::mutex mu_;
  std::array<int, static_cast<size_t>(Op::kCount)> calls_{};  // REQUIRES: mu_ held
  Hook hook_;                                                  // REQUIRES: mu_ held
};

}  // namespace quarn::embedded::testing
