/*
 * Fills in and reports the gossip store's settings. Effective copies the configuration and
 * replaces each setting it lists with the store's default when that setting is zero or below. It
 * then keeps the rejoin back-off range ordered; settings it does not list, such as
 * gossip_to_the_dead_time or max_join_retries, keep their values. ToLogValue flattens the settings
 * into one structured log group: durations as whole milliseconds, codecs by their IDs, and the
 * frame key only as whether one is set.
 */
#include "quarn/coordinator/gossip/config.h"

namespace quarn::gossip {
namespace {

// Zero and negative both count as unset: gossip_nodes of 0 or -2 becomes 3, while 7 stays; for the
// unsigned max_frame_size only 0 is replaced.
template <typename T>
void Default(T& field, T value) {
  if (field <= T{}) field = value;
}

// The millisecond count as a plain integer, so the log value holds a number rather than a duration
// type.
int64_t Ms(Millis d) { return d.count(); }

}  // namespace

KVConfig KVConfig::Effective() const {
  KVConfig c = *this;
  Default(c.leave_timeout, Millis(5'000));
  Default(c.gossip_interval, Millis(200));
  Default(c.gossip_nodes, 3);
  Default(c.push_pull_interval, Millis(30'000));
  Default(c.stream_timeout, Millis(10'000));
  Default(c.retransmit_mult, 4);
  Default(c.min_rejoin_backoff, Millis(1'000));
  Default(c.max_rejoin_backoff, Millis(10'000));
  // Runs after both back-offs are defaulted, so a set minimum of 20 s with the maximum unset first
  // gets 10 s, then is raised to 20 s; the range never ends below its start.
  if (c.max_rejoin_backoff < c.min_rejoin_backoff) c.max_rejoin_backoff = c.min_rejoin_backoff;
  Default(c.dead_node_reclaim_time, Millis(300'000));
  Default(c.min_join_backoff, Millis(100));
  Default(c.max_join_backoff, Millis(1'000));
  Default(c.start_join_wait, Millis(5'000));
  Default(c.probe_interval, Millis(1'000));
  Default(c.probe_timeout, Millis(500));
  Default(c.indirect_checks, 3);
  Default(c.suspicion_timeout, Millis(5'000));
  Default(c.tombstone_ttl, Millis(300'000));
  Default(c.max_frame_size, kDefaultMaxFrameSize);
  return c;
}

kav::log::Value KVConfig::ToLogValue() const {
  std::vector<std::string> codec_ids;
  // Only each codec's ID goes into the log, in the order the codecs are held.
  for (const auto& codec : codecs) codec_ids.emplace_back(codec->Id());
  return kav::log::Value::Group{
      {"node_name", node_name},
      {"randomize_node_name", randomize_node_name},
      {"join_members", kav::log::Value::List(join_members)},
      {"abort_if_join_fails", abort_if_join_fails},
      {"leave_timeout_ms", Ms(leave_timeout)},
      {"gossip_interval_ms", Ms(gossip_interval)},
      {"gossip_nodes", gossip_nodes},
      {"push_pull_interval_ms", Ms(push_pull_interval)},
      {"stream_timeout_ms", Ms(stream_timeout)},
      {"retransmit_mult", retransmit_mult},
      {"min_rejoin_backoff_ms", Ms(min_rejoin_backoff)},
      {"max_rejoin_backoff_ms", Ms(max_rejoin_backoff)},
      {"members_file", members_file},
      {"bind_addrs", kav::log::Value::List(bind_addrs)},
      {"bind_port", bind_port},
      {"gossip_to_the_dead_time_ms", Ms(gossip_to_the_dead_time)},
      {"dead_node_reclaim_time_ms", Ms(dead_node_reclaim_time)},
      {"enable_compression", enable_compression},
      {"advertise_addr", advertise_addr},
      {"advertise_port", advertise_port},
      {"cluster_label", cluster_label},
      {"skip_cluster_label_verification", skip_cluster_label_verification},
      {"min_join_backoff_ms", Ms(min_join_backoff)},
      {"max_join_backoff_ms", Ms(max_join_backoff)},
      {"max_join_retries", max_join_retries},
      {"start_join_wait_ms", Ms(start_join_wait)},
      {"rejoin_interval_ms", Ms(rejoin_interval)},
      {"left_ingesters_timeout_ms", Ms(left_ingesters_timeout)},
      {"message_history_buffer_bytes", message_history_buffer_bytes},
      {"metrics_namespace", metrics_namespace},
      {"frame_auth", frame_key.has_value()},
      {"codecs", kav::log::Value::List(std::move(codec_ids))},
  };
}

}  // namespace quarn::gossip
