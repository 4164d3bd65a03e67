/*
 * Answers the lifecycler's callbacks for the ring manager. At registration it picks the tokens the
 * instance joins with; once tokens are assigned, it saves them to the tokens file and spawns the
 * move to ACTIVE. On each heartbeat it recounts ACTIVE and total instances into gauges.
 * Registration always returns JOINING, and the spawned task then asks the lifecycler for ACTIVE.
 */
#include "quarn/coordinator/ring/ring_delegate.h"

#include <algorithm>

#include "quarn/coordinator/ring/tokens.h"
#include "quarn/coordinator/ring/tokens_file.h"

namespace quarn::ring {

LifecyclerDelegate::Registration RingManager::Delegate::OnRingInstanceRegister(
    Lifecycler&, const proto::Desc& desc, bool exists, const std::string& id,
    const proto::InstanceDesc& existing) {
  // `epoch_.Set` returns the epoch it records for this descriptor, which is logged with the
  // registration.
  const uint64_t epoch = rm_.epoch_.Set(&desc);
  kv::LogRecord(rm_.logger_, "info", "instance registering",
                {"id", id, "exists", exists, "epoch", epoch});

  // Tokens of the file win over those the ring still holds for this node, and those over new ones:
  // a node that comes back gets the keys it had.
  const std::string& path = rm_.cfg_.tokens_file_path;
  if (!path.empty()) {
    auto persisted = ReadTokensFile(path);
    // An empty but readable file falls through to the ring's tokens or to fresh ones, and so does
    // a read error.
    if (persisted && !persisted->empty()) {
      kv::LogRecord(rm_.logger_, "info", "loaded persisted tokens", {"count", persisted->size()});
      return {proto::JOINING, std::move(*persisted)};
    }
    if (persisted) {
      kv::LogRecord(rm_.logger_, "info", "no persisted tokens found, will generate new ones");
    } else {
      kv::LogRecord(rm_.logger_, "warn", "failed to load persisted tokens, will generate new ones",
                    {"path", path, "err", persisted.error()});
    }
  }
  if (exists && existing.tokens_size() > 0) {
    kv::LogRecord(rm_.logger_, "info", "reusing existing tokens",
                  {"count", existing.tokens_size()});
    // The existing tokens are sorted ascending, whatever order the descriptor lists them in.
    std::vector<uint32_t> tokens(existing.tokens().begin(), existing.tokens().end());
    std::sort(tokens.begin(), tokens.end());
    return {proto::JOINING, std::move(tokens)};
  }
  std::vector<uint32_t> taken;
  // Collects the tokens of every instance in the descriptor, removed ones included, as the taken
  // set for GenerateTokens.
  for (const auto& [other_id, instance] : desc.instances()) {
    taken.insert(taken.end(), instance.tokens().begin(), instance.tokens().end());
  }
  std::vector<uint32_t> tokens = GenerateTokens(rm_.cfg_.num_tokens, taken, rm_.random_);
  kv::LogRecord(rm_.logger_, "info", "generated new tokens", {"count", tokens.size()});
  return {proto::JOINING, std::move(tokens)};
}

void RingManager::Delegate::OnRingInstanceTokens(Lifecycler& lifecycler,
                                                 const std::vector<uint32_t>& tokens) {
  kv::LogRecord(rm_.logger_, "info", "tokens assigned", {"count", tokens.size()});
  const std::string& path = rm_.cfg_.tokens_file_path;
  if (!path.empty()) {
    // A failed write is only logged; the gauge update and the move to ACTIVE still go ahead.
    if (auto written = WriteTokensFile(path, tokens); !written) {
      kv::LogRecord(rm_.logger_, "error", "failed to persist tokens", {"err", written.error()});
    } else {
      kv::LogRecord(rm_.logger_, "info", "tokens persisted", {"path", path});
    }
  }
  rm_.tokens_owned_.Set(static_cast<double>(tokens.size()));

  // The lifecycler writes state changes on the task that runs this callback; asking from here
  // would wait for ourselves.
  RingManager& rm = rm_;
  // Captures by reference, so the manager and the lifecycler must outlive `tasks_`, which the
  // manager joins in Stop and in its destructor.
  rm.tasks_.Spawn([&rm, &lifecycler](const kav::Context& ctx) {
    auto moved = lifecycler.ChangeState(ctx, proto::ACTIVE);
    if (moved) {
      kv::LogRecord(rm.logger_, "info", "transitioned to ACTIVE state");
    } else if (!ctx.Done()) {
      kv::LogRecord(rm.logger_, "error", "failed to transition to ACTIVE state",
                    {"err", moved.error()});
    }
  });
}

void RingManager::Delegate::OnRingInstanceStopping(Lifecycler&) {
  kv::LogRecord(rm_.logger_, "info", "instance stopping");
}

void RingManager::Delegate::OnRingInstanceHeartbeat(Lifecycler&, const proto::Desc& desc,
                                                    const proto::InstanceDesc&) {
  size_t active = 0;
  size_t total = 0;
  for (const auto& [id, instance] : desc.instances()) {
    // Removed instances are left out of both counts, and every other state counts toward the
    // total.
    if (instance.removed()) continue;
    ++total;
    if (instance.state() == proto::ACTIVE) ++active;
  }
  rm_.nodes_active_.Set(static_cast<double>(active));
  rm_.nodes_total_.Set(static_cast<double>(total));
}

}  // namespace quarn::ring
