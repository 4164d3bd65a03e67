// The ring manager's answers to the lifecycler's callbacks: which tokens to register with, the
// move to ACTIVE, the tokens file and the node-count gauges. Internal to the ring manager.
// Runs on the lifecycler's task only.
#pragma once

#include "quarn/coordinator/ring/lifecycler.h"
#include "quarn/coordinator/ring/ring_manager.h"

namespace quarn::ring {

class RingManager::Delegate final : public LifecyclerDelegate {
 public:
  explicit Delegate(RingManager& rm) : rm_(rm) {}

  Registration OnRingInstanceRegister(Lifecycler& lifecycler, const proto::Desc& desc, bool exists,
                                      const std::string& id,
                                      const proto::InstanceDesc& existing) override;
  void OnRingInstanceTokens(Lifecycler& lifecycler, const std::vector<uint32_t>& tokens) override;
  void OnRingInstanceStopping(Lifecycler& lifecycler) override;
  void OnRingInstanceHeartbeat(Lifecycler& lifecycler, const proto::Desc& desc,
                               const proto::InstanceDesc& instance) override;

 private:
  RingManager& rm_;
};

}  // namespace quarn::ring
