// Turns by object among the fills of this process that publish it.
//
// A fill reads the entry it replaces and then writes its own; the store has no step that does both
// at once, so two fills whose reads both come before either write would each remove the body of
// the same replaced entry and leave the first writer's body behind, reachable by no metadata.
// Holding the object's turn from that read through that write makes the pair one step for the
// fills of this process. Only fills take turns: invalidations never wait for one.
//
// Thread-safe. Lock blocks while another fill of the same object holds its turn, until that ends
// or the caller's context does; turns of different objects never wait for each other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace kav::cache {

class PublishLocks {
 public:
  // One object's turn, held until destroyed. Move-only.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : locks_(std::exchange(other.locks_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class PublishLocks;
    Turn(PublishLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    PublishLocks* locks_;
    std::string key_;
  };

  PublishLocks() = default;
  PublishLocks(const PublishLocks&) = delete;
  PublishLocks& operator=(const PublishLocks&) = delete;

  // The turns of the whole process: every Cache over any client shares them.
  static PublishLocks& Process();

  // Waits for the turn of `key`; fails with the context's error when `ctx` ends first.
  Result<Turn> Lock(const Context& ctx, std::string_view key);

  // Callers waiting for the turn of `key` now (while another holds it).
  size_t Waiting(std::string_view key) const;

 private:
  struct State {
    bool held = false;
    size_t waiting = 0;
  };
  void Unlock(const std::string& key);

  mutable std::mutex mu_;
  std::condition_variable released_;  // one for all keys: a wait is rare and short
  std::unordered_map<std::string, State> keys_;  // only keys held or waited for
};

}  // namespace kav::cache
