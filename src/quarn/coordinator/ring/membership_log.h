// Logs how the ring's membership changes: who joined, who left, whose state changed, and the new
// epoch. Fed by the ring watcher with every descriptor; writes only when the epoch moved.
// Thread-safe: Observe and Reset serialise on one mutex (records are written under it, so that
// two descriptors never interleave their records).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "quarn/coordinator/kv/kv_logger.h"
#include "ring.pb.h"

namespace quarn::ring {

class MembershipLog {
 public:
  explicit MembershipLog(const kv::KVLogger& logger) : logger_(logger) {}

  // Forgets the membership last logged: the next descriptor reports every instance as joined.
  void Reset();
  // When `epoch` differs from the one last logged: "node joined", "node left" and
  // "node state changed" records against the membership last logged, then "ring epoch updated".
  void Observe(const proto::Desc& desc, uint64_t epoch);

 private:
  const kv::KVLogger& logger_;  // outlives the log
  std::mutex mu_;
  uint64_t last_epoch_ = 0;                               // guarded by mu_
  std::map<std::string, proto::InstanceState> last_known_;  // guarded by mu_
};

}  // namespace quarn::ring
