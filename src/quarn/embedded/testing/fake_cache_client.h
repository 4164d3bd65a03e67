// An in-memory CacheClient for tests: values in a map with expiry by an injectable clock, and the
// same answers as the embedded node (a miss is no value or a null stream; ranges are inclusive and
// no end reads to the end). Wrap it in a HookedCacheClient to inject failures or act mid-sequence.
//
// Thread-safe, like the real client. Streams it hands out own a copy of the value. For tests only
// (header-only, so it never enters a library).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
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
  explicit FakeCacheClient(const kav::Clock& clock = kav::SystemClock()) : clock_(clock) {}

  kav::Result<std::optional<std::string>> Get(const kav::Context& ctx, std::string_view key) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return Lookup(key);
  }

  kav::Result<common::LinkedValues> GetLinked(const kav::Context& ctx, std::string_view key,
                                              common::LinkedKeys& next) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    common::LinkedValues found;
    std::optional<std::string> first = Lookup(key);
    if (!first) return found;
    found.first = common::ValueBytes::Whole(std::move(*first));
    const std::span<const std::string> keys = next.KeysAfter(found.first->View());
    found.linked_count = std::min(keys.size(), common::kMaxLinkedKeys);
    for (size_t i = 0; i < found.linked_count; ++i) {
      if (std::optional<std::string> value = Lookup(keys[i])) {
        found.linked[i] = common::ValueBytes::Whole(std::move(*value));
      }
    }
    return found;
  }

  kav::Result<std::unique_ptr<kav::Reader>> GetStream(const kav::Context& ctx,
                                                      std::string_view key) override {
    return GetRangeStream(ctx, key, 0, std::nullopt);
  }

  kav::Result<std::unique_ptr<kav::Reader>> GetRangeStream(const kav::Context& ctx, std::string_view key,
                                                           int64_t start, std::optional<int64_t> end) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::optional<std::string> value = Lookup(key);
    if (!value) return std::unique_ptr<kav::Reader>();
    const int64_t size = static_cast<int64_t>(value->size());
    if (start < 0) start = 0;
    const int64_t last = !end || *end >= size ? size - 1 : *end;
    const int64_t length = start > last ? 0 : last - start + 1;
    return std::unique_ptr<kav::Reader>(std::make_unique<kav::StringReader>(
        std::move(*value), static_cast<size_t>(std::min(start, size)), static_cast<size_t>(length)));
  }

  kav::Result<void> Put(const kav::Context& ctx, std::string_view key, std::string_view value,
                        int64_t ttl_seconds) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    Store(key, std::string(value), ttl_seconds);
    return {};
  }

  kav::Result<void> PutStream(const kav::Context& ctx, std::string_view key, kav::Reader& value,
                              int64_t ttl_seconds) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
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
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
    return {};
  }

  // Inspection, as the cache would answer now (expired values are absent).
  std::optional<std::string> ValueOf(std::string_view key) const { return Lookup(key); }
  bool Has(std::string_view key) const { return Lookup(key).has_value(); }
  // Every live key, in key order.
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_) {
      if (!Expired(entry)) out.push_back(key);
    }
    return out;
  }

 private:
  struct Entry {
    std::string value;
    std::optional<kav::Clock::TimePoint> expires;
  };

  void Store(std::string_view key, std::string value, int64_t ttl_seconds) {
    Entry entry{std::move(value), std::nullopt};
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
};

}  // namespace quarn::embedded::testing
