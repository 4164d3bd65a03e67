/*
 * Turns a node ID, a cluster address and a seed list into gossip settings, then builds the gossip
 * Store around them and starts and stops it. NewMemberlistConfig splits the address and fills the
 * timing defaults; ToKVConfig copies those settings into a KVConfig with a fixed stream time-out
 * and retransmit multiplier and the ring descriptor codec as its only codec. NewMemberlist then
 * wires the store's transport, seed resolver, logger and registry, most of them owned by the
 * Memberlist it returns, and opens the ring client. Start and Stop forward to the store and prefix
 * its errors with their own text, and Stop leaves a failed store untouched.
 */
#include "quarn/coordinator/gossip/memberlist.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/log.h"
#include "quarn/coordinator/gossip/net_transport.h"

namespace quarn::gossip {

// A value is replaced only when it is zero or below: a gossip_nodes of 7 is kept, while a
// push_pull_interval of 0 becomes 30 s and a gossip_interval of -1 ms becomes 200 ms.
void MemberlistConfig::ApplyDefaults() {
  if (gossip_interval <= Millis::zero()) gossip_interval = kDefaultGossipInterval;
  if (gossip_nodes <= 0) gossip_nodes = kDefaultGossipNodes;
  if (push_pull_interval <= Millis::zero()) push_pull_interval = kDefaultPushPullInterval;
  if (leave_timeout <= Millis::zero()) leave_timeout = kDefaultLeaveTimeout;
}

KVConfig MemberlistConfig::ToKVConfig() const {
  KVConfig c;
  // The stream time-out and retransmit multiplier are fixed here rather than taken from
  // MemberlistConfig; every KVConfig field this function does not set keeps its own default.
  c.stream_timeout = Millis(10'000);
  c.retransmit_mult = 4;
  c.node_name = node_name;
  c.randomize_node_name = randomize_node_name;
  c.join_members = join_members;
  c.abort_if_join_fails = abort_if_join_fails;
  c.leave_timeout = leave_timeout;
  c.gossip_interval = gossip_interval;
  c.gossip_nodes = gossip_nodes;
  c.push_pull_interval = push_pull_interval;
  // The single bind address becomes a one-element list, so a config whose address failed to split
  // passes a list holding one empty string.
  c.bind_addrs = {bind_addr};
  c.bind_port = bind_port;
  c.members_file = members_file;
  c.codecs.push_back(std::make_shared<kv::RingDescCodec>());
  return c;
}

// The sign is stripped by hand because std::from_chars accepts a leading '-' but not '+'; tracing
// "+80" gives digits "80", value 80, not negative, so the result is 80, and "-1" gives digits "1",
// value 1, negative, so the result is -1.
kav::Result<int> ParsePort(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Requiring a digit right after the one optional sign rejects "--1" (from_chars would read -1
  // from the second sign), a bare "+" and empty text.
  const bool plain = !digits.empty() && digits.front() >= '0' && digits.front() <= '9';
  // ptr != end rejects trailing text such as "80a"; numbers too large for int64 set ec, and
  // "99999999999" fits int64 but is caught by the int limit.
  if (!plain || ec != std::errc() || ptr != end || value > std::numeric_limits<int>::max()) {
    return kav::Fail(fmt::format("invalid port \"{}\": not a decimal number", text));
  }
  // The value is at most INT_MAX, so negating it always fits in an int; ports of 0 or below are
  // left for callers to reject.
  return static_cast<int>(negative ? -value : value);
}

MemberlistConfig NewMemberlistConfig(const std::string& node_id, const std::string& cluster_addr,
                                     const std::vector<std::string>& seeds) {
  MemberlistConfig cfg;
  cfg.join_members = seeds;
  cfg.node_name = node_id;
  if (auto hp = kav::SplitHostPort(cluster_addr)) {
    cfg.bind_addr = hp->host.empty() ? "0.0.0.0" : hp->host;
    if (auto port = ParsePort(hp->port)) cfg.bind_port = *port;
  }
  // None of the timings come from the arguments, so all four always end up at their defaults here.
  cfg.ApplyDefaults();
  return cfg;
}

Memberlist::Memberlist(MemberlistConfig cfg, std::unique_ptr<SimpleDNSProvider> dns,
                       const kv::KVLogger& logger, prometheus::Registry* reg)
    : cfg_(std::move(cfg)), dns_provider_(std::move(dns)), logger_(logger), reg_(reg) {}

Memberlist::~Memberlist() = default;

kav::Result<std::unique_ptr<Memberlist>> NewMemberlist(const std::string& node_id,
                                                       const std::string& cluster_addr,
                                                       const std::vector<std::string>& seeds,
                                                       const kv::KVLogger& logger, prometheus::Registry* reg,
                                                       MemberlistOptions options) {
  MemberlistConfig cfg = NewMemberlistConfig(node_id, cluster_addr, seeds);
  cfg.members_file = std::move(options.members_file);
  KVConfig kv_config = cfg.ToKVConfig();
  // The frame key is set after ToKVConfig, which leaves it unset, so authentication is on only
  // when the options carry a key.
  kv_config.frame_key = options.frame_key;

  // The resolver gets the seed list and the lookup function taken from the options, which is how
  // tests replace name lookups.
  auto dns = std::make_unique<SimpleDNSProvider>(cfg.join_members, &logger, std::move(options.lookup));
  // Plain new is used because the constructor is private and only this friend function may call
  // it.
  std::unique_ptr<Memberlist> ml(new Memberlist(std::move(cfg), std::move(dns), logger, reg));

  Store::Deps deps;
  // The fallback transport reads the address and port from ml->cfg_ because cfg was moved into the
  // Memberlist on the line above.
  deps.transport = options.transport
                       ? std::move(options.transport)
                       : std::make_unique<NetTransport>(NetTransport::Options{
                             ml->cfg_.bind_addr, ml->cfg_.bind_port, kv_config.stream_timeout,
                             kv_config.Effective().max_frame_size});
  // The store keeps a raw pointer into dns_provider_; that member is declared before kv_, so it is
  // destroyed after the store.
  deps.resolver = ml->dns_provider_.get();
  deps.logger = &logger;
  deps.registry = reg;
  // The settings' log value views the strings of kv_config, which therefore stays whole (copied,
  // not moved into the store) until the record is written.
  const kav::log::Value settings = kv_config.ToLogValue();
  ml->kv_ = std::make_unique<Store>(kv_config, std::move(deps));

  // An unknown codec ID fails here, after the store is built; returning the error destroys the
  // Memberlist together with its never-started store.
  auto client = ml->kv_->NewClient(options.client_codec);
  if (!client) return kav::Fail(kav::Wrap(client.error(), "failed to create memberlist client"));
  ml->client_ = std::move(*client);

  kav::log::Info("Memberlist gossip service initialized", {{"node_name", node_id}, {"config", settings}});
  return ml;
}

kav::Result<void> Memberlist::Start(const kav::Context& ctx) {
  if (auto r = kv_->Start(ctx); !r) return kav::Fail(kav::Wrap(r.error(), "failed to start memberlist"));
  kav::log::Info("Memberlist gossip service started",
                 {{"join_members", kav::log::Value::List(cfg_.join_members)},
                  {"bind_addr", cfg_.bind_addr},
                  {"bind_port", cfg_.bind_port}});
  return {};
}

kav::Result<void> Memberlist::Stop(const kav::Context& ctx) {
  // A failed store is skipped and success returned, so the owner's shutdown goes on; the store
  // stays Failed and its transport's Stop is never called.
  if (kv_->State() == ServiceState::kFailed) {
    kav::log::Debug("Memberlist in Failed state, skipping Stop to avoid transport recreation");
    return {};
  }
  if (auto r = kv_->Stop(ctx); !r) return kav::Fail(kav::Wrap(r.error(), "failed to stop memberlist"));
  kav::log::Info("Memberlist KV stopped");
  return {};
}

}  // namespace quarn::gossip
