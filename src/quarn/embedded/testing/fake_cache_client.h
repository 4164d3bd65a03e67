// An in-memory CacheClient for tests: values in a map, expiry by an injectable clock, and a hook
// that runs before every operation to inject a failure or to act at a chosen moment (an
// invalidation in the middle of a fill).
//
// Thread-safe, like the real client. The hook runs on the caller's thread without the fake's lock
// held, so it may call the fake (or the layer above it) again. Streams it hands out own a copy of
// the value. For tests only (header-only, so it never enters a library).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/readers.h"
#include "quarn/embedded/cache_client.h"

namespace quarn::embedded::testing {

class FakeCacheClient final : public CacheClient {
 public:
  enum class Op { kGet, kGetStream, kGetRangeStream, kPut, kPutStream, kDelete, kCount };

  // Runs before the operation; an error returned fails it without touching the map.
  using Hook = std::function<std::optional<kav::Error>(Op op, std::string_view key)>;

  explicit FakeCacheClient(const kav::Clock& clock = kav::SystemClock()) : clock_(clock) {}

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  kav::Result<std::optional<std::string>> Get(const kav::Context& ctx, std::string_view key) override {
    if (auto failed = Enter(Op::kGet, key, ctx)) return std::unexpected(*failed);
    return Lookup(key);
  }

  kav::Result<std::unique_ptr<kav::Reader>> GetStream(const kav::Context& ctx,
                                                      std::string_view key) override {
    return GetRangeStreamAs(Op::kGetStream, ctx, key, 0, 0);
  }

  kav::Result<std::unique_ptr<kav::Reader>> GetRangeStream(const kav::Context& ctx, std::string_view key,
                                                           int64_t start, int64_t end) override {
    return GetRangeStreamAs(Op::kGetRangeStream, ctx, key, start, end);
  }

  kav::Result<void> Put(const kav::Context& ctx, std::string_view key, std::string_view value,
                        int64_t ttl_seconds) override {
    if (auto failed = Enter(Op::kPut, key, ctx)) return std::unexpected(*failed);
    Store(key, std::string(value), ttl_seconds);
    return {};
  }

  kav::Result<void> PutStream(const kav::Context& ctx, std::string_view key, kav::Reader& value,
                              int64_t ttl_seconds) override {
    if (auto failed = Enter(Op::kPutStream, key, ctx)) return std::unexpected(*failed);
    std::string bytes;
    std::array<char, 4096> buf;
    for (;;) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      kav::Result<size_t> n = value.Read(buf);
      if (!n) return std::unexpected(n.error());  // a broken stream stores nothing
      if (*n == 0) break;
      bytes.append(buf.data(), *n);
    }
    Store(key, std::move(bytes), ttl_seconds);
    return {};
  }

  kav::Result<void> Delete(const kav::Context& ctx, std::string_view key) override {
    if (auto failed = Enter(Op::kDelete, key, ctx)) return std::unexpected(*failed);
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
    return {};
  }

  // Inspection, as the cache would answer now (expired values are absent).
  std::optional<std::string> ValueOf(std::string_view key) const { return Lookup(key); }
  bool Has(std::string_view key) const { return Lookup(key).has_value(); }
  // The time to live the live value of `key` was stored with.
  std::optional<int64_t> TtlOf(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || Expired(it->second)) return std::nullopt;
    return it->second.ttl_seconds;
  }
  // Every live key, in key order.
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_) {
      if (!Expired(entry)) out.push_back(key);
    }
    return out;
  }
  // How often `op` was called (failed calls included).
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

 private:
  struct Entry {
    std::string value;
    int64_t ttl_seconds = 0;
    std::optional<kav::Clock::TimePoint> expires;
  };

  std::optional<kav::Error> Enter(Op op, std::string_view key, const kav::Context& ctx) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      ++calls_[static_cast<size_t>(op)];
      hook = hook_;
    }
    if (auto err = ctx.Err()) return err;
    if (hook) return hook(op, key);
    return std::nullopt;
  }

  kav::Result<std::unique_ptr<kav::Reader>> GetRangeStreamAs(Op op, const kav::Context& ctx,
                                                             std::string_view key, int64_t start,
                                                             int64_t end) {
    if (auto failed = Enter(op, key, ctx)) return std::unexpected(*failed);
    std::optional<std::string> value = Lookup(key);
    if (!value) return std::unique_ptr<kav::Reader>();
    const int64_t size = static_cast<int64_t>(value->size());
    if (start < 0) start = 0;
    const int64_t last = end <= 0 || end >= size ? size - 1 : end;
    const int64_t length = start > last ? 0 : last - start + 1;
    return std::unique_ptr<kav::Reader>(std::make_unique<kav::StringReader>(
        std::move(*value), static_cast<size_t>(std::min(start, size)), static_cast<size_t>(length)));
  }

  void Store(std::string_view key, std::string value, int64_t ttl_seconds) {
    Entry entry{std::move(value), ttl_seconds, std::nullopt};
    if (ttl_seconds > 0) entry.expires = clock_.Now() + std::chrono::seconds(ttl_seconds);
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::string(key), std::move(entry));
  }

  std::optional<std::string> Lookup(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || Expired(it->second)) return std::nullopt;
    return it->second.value;
  }

  // REQUIRES: mu_ held (reads the clock only).
  bool Expired(const Entry& entry) const { return entry.expires && clock_.Now() >= *entry.expires; }

  const kav::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;    // REQUIRES: mu_ held
  std::array<int, static_cast<size_t>(Op::kCount)> calls_{};  // REQUIRES: mu_ held
  Hook hook_;                                             // REQUIRES: mu_ held
};

}  // namespace quarn::embedded::testing
