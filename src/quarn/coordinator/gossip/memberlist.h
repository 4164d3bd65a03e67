// The node's handle on gossip membership: turns the node ID, the cluster address and the seeds into
// the gossip store's settings, builds the store (with the seed resolver, the logging bridge and the
// metrics registry) and its client for the ring descriptor (codec "ringDesc", key "ring"), and
// starts and stops the store. The coordinator starts it before the ring and stops it after.
//
// Start and Stop are called by one owner, one after the other; Client and GetKV are thread-safe.
// Stop is bounded by its context and the leave time-out; a store that has failed is not stopped
// again (that would make it build its transport anew).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/registry.h>

#include "quarn/coordinator/gossip/config.h"
#include "quarn/coordinator/gossip/dns_provider.h"
#include "quarn/coordinator/gossip/kv_store.h"
#include "quarn/coordinator/kv/ring_desc_codec.h"

namespace quarn::gossip {

inline constexpr Millis kDefaultGossipInterval{200};
inline constexpr int kDefaultGossipNodes = 3;
inline constexpr Millis kDefaultPushPullInterval{30'000};
inline constexpr Millis kDefaultLeaveTimeout{5'000};

// The gossip settings the node chooses.
struct MemberlistConfig {
  std::vector<std::string> join_members;
  bool abort_if_join_fails = false;
  std::string bind_addr;
  int bind_port = 0;
  Millis gossip_interval{0};
  int gossip_nodes = 0;
  Millis push_pull_interval{0};
  Millis leave_timeout{0};
  std::string node_name;
  bool randomize_node_name = false;
  std::string members_file;  // the remembered members (members_file.h); empty: none

  // Sets each of the four timings and counts to its default where it is zero or negative.
  void ApplyDefaults();
  // The gossip store's settings (codec "ringDesc" only; no frame key, see Memberlist::Options).
  KVConfig ToKVConfig() const;
};

// Settings from the node ID, the cluster address ("host:port", "[host]:port" or ":port"; an empty
// host binds every interface) and the seeds (kept as given, in order).
MemberlistConfig NewMemberlistConfig(const std::string& node_id, const std::string& cluster_addr,
                                     const std::vector<std::string>& seeds);

// A decimal number (an optional sign, then digits) that fits in an int.
kav::Result<int> ParsePort(std::string_view text);

// What the node adds to the arguments of NewMemberlist: the frame key when cluster RPC
// authentication is on, and seams for tests.
struct MemberlistOptions {
  std::optional<FrameKey> frame_key;
  // Where the node remembers the members it knew, in its data directory; empty: nowhere.
  std::string members_file;
  LookupFn lookup = SystemLookup();
  std::unique_ptr<Transport> transport;             // nullptr: UDP and TCP on the bind address
  std::string client_codec{kv::kRingDescCodecId};  // always "ringDesc" outside tests
};

class Memberlist;

// Builds the settings, the seed resolver, the store and its ring client; starts nothing. `logger`
// and `reg` (nullable) must outlive the result.
kav::Result<std::unique_ptr<Memberlist>> NewMemberlist(const std::string& node_id,
                                                       const std::string& cluster_addr,
                                                       const std::vector<std::string>& seeds,
                                                       const kv::KVLogger& logger, prometheus::Registry* reg,
                                                       MemberlistOptions options = {});

class Memberlist {
 public:
  ~Memberlist();

  kav::Result<void> Start(const kav::Context& ctx);
  kav::Result<void> Stop(const kav::Context& ctx);

  // Whether this node may act on its view of the cluster (Store::Joined).
  bool Joined() const { return kv_->Joined(); }
  // The client for the key "ring".
  kv::Client& Client() const { return *client_; }
  Store& GetKV() const { return *kv_; }
  const MemberlistConfig& Config() const { return cfg_; }

 private:
  friend kav::Result<std::unique_ptr<Memberlist>> NewMemberlist(const std::string&, const std::string&,
                                                                const std::vector<std::string>&,
                                                                const kv::KVLogger&, prometheus::Registry*,
                                                                MemberlistOptions);
  Memberlist(MemberlistConfig cfg, std::unique_ptr<SimpleDNSProvider> dns, const kv::KVLogger& logger,
             prometheus::Registry* reg);

  const MemberlistConfig cfg_;
  std::unique_ptr<SimpleDNSProvider> dns_provider_;  // outlives kv_, which asks it
  const kv::KVLogger& logger_;
  prometheus::Registry* const reg_;
  std::unique_ptr<Store> kv_;
  std::unique_ptr<kv::Client> client_;
};

}  // namespace quarn::gossip
