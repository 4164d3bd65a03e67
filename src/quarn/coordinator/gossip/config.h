// Settings of the gossip key-value store. A zero, empty or off setting means "the store's default"
// (Effective() fills them in); the defaults are listed beside each field.
// A plain value; copy freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "quarn/coordinator/gossip/frame.h"
#include "quarn/coordinator/kv/codec.h"

namespace quarn::gossip {

using Millis = std::chrono::milliseconds;

struct KVConfig {
  // Membership.
  std::string node_name;
  bool randomize_node_name = false;
  std::vector<std::string> join_members;
  bool abort_if_join_fails = false;  // a failed join never fails Start; kept for the settings' record
  Millis leave_timeout{0};           // 5 s
  Millis gossip_interval{0};         // 200 ms
  int gossip_nodes = 0;              // 3
  Millis push_pull_interval{0};      // 30 s
  Millis stream_timeout{0};          // 10 s: bounds every TCP exchange
  int retransmit_mult = 0;           // 4: a change is sent mult * ceil(log10(n + 1)) times
  // Once joined, seeds, remembered members and members held dead or left that no live member
  // answers for are tried again, each on a back-off from the min, doubling, to the max.
  Millis min_rejoin_backoff{0};      // 1 s
  Millis max_rejoin_backoff{0};      // 10 s
  // The members file (members_file.h): read at Start, rewritten when the known addresses change.
  // Empty: nothing is remembered.
  std::string members_file;

  // Transport.
  std::vector<std::string> bind_addrs;  // one host; empty or "0.0.0.0" binds every interface
  int bind_port = 0;                    // 0 picks a free port

  // Left unset by the node; the store's own defaults apply.
  Millis gossip_to_the_dead_time{0};
  Millis dead_node_reclaim_time{0};  // 5 min: a dead or left member is forgotten after this
  bool enable_compression = false;   // not supported: frames are never compressed
  std::string advertise_addr;        // the bound host, or the first non-loopback IPv4 when unspecified
  int advertise_port = 0;
  std::string cluster_label;
  bool skip_cluster_label_verification = false;
  Millis min_join_backoff{0};   // 100 ms
  Millis max_join_backoff{0};   // 1 s
  int max_join_retries = 0;     // 0: retry until a seed answers
  Millis start_join_wait{0};    // 5 s: Start waits this long for a seed's answer (see Store)
  Millis rejoin_interval{0};
  Millis left_ingesters_timeout{0};
  int message_history_buffer_bytes = 0;
  std::string metrics_namespace;

  // Failure detection and store upkeep.
  Millis probe_interval{0};     // 1 s
  Millis probe_timeout{0};      // 500 ms: then k members are asked to probe
  int indirect_checks = 0;      // 3
  Millis suspicion_timeout{0};  // 5 s from suspicion to dead
  Millis tombstone_ttl{0};      // 5 min: tombstones older than this are purged

  // Frame authentication (the cluster's derived key) and the frame size cap.
  std::optional<FrameKey> frame_key;
  size_t max_frame_size = 0;    // kDefaultMaxFrameSize

  // The value codecs the store knows, by their IDs.
  std::vector<std::shared_ptr<const kv::Codec>> codecs;

  // A copy with every unset setting replaced by its default.
  KVConfig Effective() const;
  // The settings as one structured log value (never the frame key).
  kav::log::Value ToLogValue() const;
};

}  // namespace quarn::gossip
