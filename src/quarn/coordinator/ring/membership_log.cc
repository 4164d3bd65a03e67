/*
 * Compares each ring descriptor with the membership last logged and writes one record per joined,
 * departed or changed instance, followed by the epoch record. All of this runs under the mutex,
 * and a descriptor whose epoch equals the last one logged writes nothing.
 */
#include "quarn/coordinator/ring/membership_log.h"

namespace quarn::ring {

void MembershipLog::Reset() {
  std::lock_guard lock(mu_);
  last_known_.clear();
}

void MembershipLog::Observe(const proto::Desc& desc, uint64_t epoch) {
  std::lock_guard lock(mu_);
  // A repeated epoch is skipped before any diffing, so the same descriptor delivered twice logs
  // once.
  if (epoch == last_epoch_) return;
  std::map<std::string, proto::InstanceState> current;
  for (const auto& [id, instance] : desc.instances()) {
    // Removed instances count as absent, so an instance that becomes removed is reported as having
    // left.
    if (!instance.removed()) current.emplace(id, instance.state());
  }
  for (const auto& [id, state] : current) {
    if (!last_known_.contains(id)) {
      kv::LogRecord(logger_, "info", "node joined",
                    {"node_id", id, "state", proto::InstanceState_Name(state)});
    }
  }
  for (const auto& [id, state] : last_known_) {
    if (!current.contains(id)) kv::LogRecord(logger_, "info", "node left", {"node_id", id});
  }
  for (const auto& [id, state] : current) {
    auto old = last_known_.find(id);
    if (old != last_known_.end() && old->second != state) {
      kv::LogRecord(logger_, "info", "node state changed",
                    {"node_id", id, "old_state", proto::InstanceState_Name(old->second),
                     "new_state", proto::InstanceState_Name(state)});
    }
  }
  // The size is taken before the move, because the move empties `current` into `last_known_`.
  const size_t count = current.size();
  last_known_ = std::move(current);
  last_epoch_ = epoch;
  kv::LogRecord(logger_, "info", "ring epoch updated", {"epoch", epoch, "node_count", count});
}

}  // namespace quarn::ring
