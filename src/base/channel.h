// A bounded, closable queue between tasks.
//
// Thread-safe; any number of senders and receivers. Blocking calls wait while the queue is full
// (Send) or empty (Receive), and end early when the queue is closed or the given Context ends.
// After Close(), sends fail and receivers still drain what was queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace kav {

template <typename T>
class Channel {
 public:
  // `capacity` items may wait in the queue; a capacity below 1 is taken as 1.
  explicit Channel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, waiting for room. False (and `value` dropped) when the channel is closed.
  bool Send(T value) { return SendUntil(std::move(value), nullptr); }
  // As Send, and also false when `ctx` ends first.
  bool Send(T value, const Context& ctx) {
    ContextRegistration wake = ctx.OnDone([this] { Wake(); });
    return SendUntil(std::move(value), &ctx);
  }
  // Queues `value` only if there is room now.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // The next item; nothing once the channel is closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(nullptr, std::nullopt); }
  // As Receive, and also nothing when `ctx` ends first.
  std::optional<T> Receive(const Context& ctx) {
    ContextRegistration wake = ctx.OnDone([this] { Wake(); });
    return ReceiveUntil(&ctx, std::nullopt);
  }
  // As Receive, and also nothing when `timeout` passes first.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    return ReceiveUntil(nullptr, std::chrono::steady_clock::now() + timeout);
  }
  std::optional<T> ReceiveFor(const Context& ctx, std::chrono::nanoseconds timeout) {
    ContextRegistration wake = ctx.OnDone([this] { Wake(); });
    return ReceiveUntil(&ctx, std::chrono::steady_clock::now() + timeout);
  }
  // The next item only if one is queued now.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Refuses further sends and wakes every waiter. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  bool SendUntil(T&& value, const Context* ctx) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] {
        return closed_ || items_.size() < capacity_ || (ctx && ctx->Done());
      });
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> ReceiveUntil(const Context* ctx,
                                std::optional<std::chrono::steady_clock::time_point> until) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || !items_.empty() || (ctx && ctx->Done()); };
      if (until) {
        not_empty_.wait_until(lock, *until, ready);
      } else {
        not_empty_.wait(lock, ready);
      }
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  void Wake() {
    // Taking the lock orders the wake after a waiter's predicate check.
    { std::lock_guard lock(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kav
