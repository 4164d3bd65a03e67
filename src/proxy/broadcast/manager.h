// The registry through which concurrent GETs of one object find the fetch already under way.
//
// Keys are typed: a BroadcastKey names the object (bucket and key, kept apart) and which of its
// fetches is meant, the shared one or the late one that requests join after the shared one began
// streaming. No two distinct keys compare equal, whatever their texts contain, so the late fetch of
// "k" is never the shared fetch of "k:late".
//
// GetOrCreate hands the creator a Registration; only that registration can remove what it
// registered. When a streaming broadcaster was replaced under its key, the old creator's removal
// leaves the new one alone. Dropping a Registration removes it.
//
// Thread-safe. Nothing blocks beyond a short lock: the manager never waits for a broadcaster's
// lock (IsStreaming reads without it), so one busy fetch cannot hold up lookups of other objects.
// A Manager must outlive the Registrations it handed out.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy/broadcast/broadcaster.h"

namespace kav::proxy::broadcast {

struct BroadcastKey {
  enum class Fetch : uint8_t { kShared, kLate };

  Fetch fetch = Fetch::kShared;
  std::string bucket;
  std::string key;

  static BroadcastKey Shared(std::string_view bucket, std::string_view key) {
    return {Fetch::kShared, std::string(bucket), std::string(key)};
  }
  static BroadcastKey Late(std::string_view bucket, std::string_view key) {
    return {Fetch::kLate, std::string(bucket), std::string(key)};
  }

  auto operator<=>(const BroadcastKey&) const = default;
};

class Manager;

// The creator's hold on a registration. Move-only; empty when default-made or moved from.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Remove(); }

  // Unregisters the broadcaster this registration made, if it is still the one registered under
  // its key; a broadcaster registered there since is left alone. Idempotent.
  void Remove();

 private:
  friend class Manager;
  Registration(Manager* manager, BroadcastKey key, uint64_t id)
      : manager_(manager), key_(std::move(key)), id_(id) {}

  Manager* manager_ = nullptr;
  BroadcastKey key_;
  uint64_t id_ = 0;
};

class Manager {
 public:
  // Broadcasters it creates get `channel_buffer` (kDefaultChannelBuffer when 0 or less).
  explicit Manager(int channel_buffer);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Entry {
    std::shared_ptr<Broadcaster> broadcaster;
    bool created = false;
    Registration registration;  // held by the creator; empty when created is false
  };

  // The broadcaster registered under `key` while it has not begun streaming; otherwise a new one,
  // registered under `key` in place of any other. A broadcaster that completed without streaming
  // may be returned: its Subscribe then refuses.
  Entry GetOrCreate(const BroadcastKey& key);

  // Unregisters the object's fetches (shared and late), so that requests from now on start a
  // new one: an invalidated object's fetch may have read what the write replaced. The fetches go on
  // for those who joined them; their creators' Registrations then remove nothing.
  void Retire(std::string_view bucket, std::string_view key);
  // Unregisters `stale` if it is still the broadcaster registered under `key`.
  void Retire(const BroadcastKey& key, const Broadcaster& stale);

  // The number of registered broadcasters.
  size_t ActiveCount() const;

 private:
  friend class Registration;
  void Remove(const BroadcastKey& key, uint64_t id);

  struct Registered {
    std::shared_ptr<Broadcaster> broadcaster;
    uint64_t id;  // unique per registration, so a stale Registration cannot match a new one
  };

  const int channel_buffer_;
  mutable std::mutex mu_;
  std::map<BroadcastKey, Registered> active_;  // REQUIRES: mu_ held
  uint64_t next_id_ = 1;                       // REQUIRES: mu_ held
};

}  // namespace kav::proxy::broadcast
