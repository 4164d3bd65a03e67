#include "quarn/coordinator/ring/snapshot.h"

#include <algorithm>
#include <utility>

namespace quarn::ring {

const kav::Error& ErrEmptyRing() {
  static const kav::Error err("empty ring");
  return err;
}
const kav::Error& ErrNoHealthyInstance() {
  static const kav::Error err("no instance with a fresh heartbeat in the wanted states");
  return err;
}
const kav::Error& ErrTooManyUnhealthy() {
  static const kav::Error err("too many unhealthy instances in the ring");
  return err;
}
const kav::Error& ErrInstanceNotFound() {
  static const kav::Error err("instance not found in the ring");
  return err;
}

namespace {

kav::Clock::TimePoint FromUnixSeconds(int64_t seconds) {
  return kav::Clock::TimePoint(std::chrono::seconds(seconds));
}

bool Accepts(LookupOp op, InstanceState state) {
  switch (op) {
    case LookupOp::kWrite: return state == proto::ACTIVE;
    case LookupOp::kAllStates: return state != proto::LEFT;
  }
  return false;
}

}  // namespace

std::shared_ptr<const RingSnapshot> RingSnapshot::Build(const proto::Desc* desc,
                                                       const RingSnapshot* previous) {
  std::shared_ptr<RingSnapshot> snap(new RingSnapshot());
  if (desc != nullptr) {
    snap->instances_.reserve(desc->instances_size());
    for (const auto& [id, instance] : desc->instances()) {
      if (instance.removed()) continue;
      InstanceView view{id, instance.addr(), instance.state(), FromUnixSeconds(instance.timestamp()),
                        FromUnixSeconds(instance.registered_timestamp()),
                        {instance.tokens().begin(), instance.tokens().end()}};
      // Peers write tokens ascending; a descriptor from elsewhere is not trusted to.
      if (!std::is_sorted(view.tokens.begin(), view.tokens.end())) {
        std::sort(view.tokens.begin(), view.tokens.end());
      }
      view.tokens.erase(std::unique(view.tokens.begin(), view.tokens.end()), view.tokens.end());
      snap->instances_.push_back(std::move(view));
    }
    // The map's order differs between nodes; ring order must not.
    std::sort(snap->instances_.begin(), snap->instances_.end(),
              [](const InstanceView& a, const InstanceView& b) { return a.id < b.id; });
  }
  // Most changes are heartbeats: the tokens stay, and sorting them all again would cost every node
  // about a millisecond per heartbeat of any node in a ring of 50.
  if (previous != nullptr && snap->SameTokens(*previous)) {
    snap->index_ = previous->index_;
  } else {
    snap->BuildIndex();
  }
  return snap;
}

bool RingSnapshot::SameTokens(const RingSnapshot& other) const {
  if (instances_.size() != other.instances_.size()) return false;
  for (size_t i = 0; i < instances_.size(); ++i) {
    if (instances_[i].id != other.instances_[i].id || instances_[i].tokens != other.instances_[i].tokens) {
      return false;
    }
  }
  return true;
}

void RingSnapshot::BuildIndex() {
  size_t token_count = 0;
  for (const InstanceView& instance : instances_) token_count += instance.tokens.size();
  // Packing (token, owner index) into one 64-bit key sorts by token, then by owner index, which is
  // the order of instance IDs: shared tokens go to the lower ID first on every node.
  std::vector<uint64_t> entries;
  entries.reserve(token_count);
  for (uint32_t i = 0; i < instances_.size(); ++i) {
    for (uint32_t token : instances_[i].tokens) entries.push_back(uint64_t{token} << 32 | i);
  }
  std::sort(entries.begin(), entries.end());
  auto index = std::make_shared<TokenIndex>();
  index->tokens.reserve(entries.size());
  index->owners.reserve(entries.size());
  for (uint64_t e : entries) {
    index->tokens.push_back(static_cast<uint32_t>(e >> 32));
    index->owners.push_back(static_cast<uint32_t>(e));
  }
  index_ = std::move(index);
}

kav::Result<const InstanceView*> RingSnapshot::Get(uint32_t token, LookupOp op,
                                                   const Health& health) const {
  const std::vector<uint32_t>& tokens = index_->tokens;
  const std::vector<uint32_t>& owners = index_->owners;
  const size_t n = tokens.size();
  if (n == 0) return kav::Fail(ErrEmptyRing());
  size_t i = static_cast<size_t>(std::upper_bound(tokens.begin(), tokens.end(), token) - tokens.begin());
  if (i == n) i = 0;
  // Once around the ring at most. Instances skipped here are skipped on every node that holds the
  // same descriptor at the same time, so they agree on the owner.
  // The walk takes the first instance in a wanted state (any state at all for the primary) and
  // stops there: when that instance is stale or LEFT the key has no owner at this moment. Passing
  // on to the next instance instead would hand a crashed node's keys to a neighbour that every
  // other node may not yet agree on, and move them back when it returns.
  for (size_t step = 0; step < n; ++step) {
    const InstanceView& instance = instances_[owners[i]];
    if (op == LookupOp::kAllStates || Accepts(op, instance.state)) {
      if (Accepts(op, instance.state) && health.Fresh(instance)) return &instance;
      break;
    }
    if (++i == n) i = 0;
  }
  return kav::Fail(ErrNoHealthyInstance());
}

kav::Result<std::vector<const InstanceView*>> RingSnapshot::HealthyInstances(
    const Health& health) const {
  if (instances_.empty()) return kav::Fail(ErrEmptyRing());
  std::vector<const InstanceView*> out;
  for (const InstanceView& instance : instances_) {
    if (health.Fresh(instance)) out.push_back(&instance);
  }
  return out;
}

kav::Result<std::vector<const InstanceView*>> RingSnapshot::WriteSetForWholeRing(
    int replication_factor, const Health& health) const {
  std::vector<const InstanceView*> healthy;
  size_t counted = 0;
  for (const InstanceView& instance : instances_) {
    if (health.Forgotten(instance)) continue;
    ++counted;
    if (instance.state == proto::ACTIVE && health.Fresh(instance)) healthy.push_back(&instance);
  }
  if (counted == 0) return kav::Fail(ErrEmptyRing());
  const size_t factor = std::min(counted, static_cast<size_t>(std::max(replication_factor, 1)));
  if (counted - healthy.size() > factor / 2) return kav::Fail(ErrTooManyUnhealthy());
  return healthy;
}

const InstanceView* RingSnapshot::Find(std::string_view id) const {
  auto it = std::lower_bound(instances_.begin(), instances_.end(), id,
                             [](const InstanceView& a, std::string_view b) { return a.id < b; });
  return it != instances_.end() && it->id == id ? &*it : nullptr;
}

size_t RingSnapshot::InstanceCount(const Health& health) const {
  return static_cast<size_t>(std::count_if(instances_.begin(), instances_.end(),
                                           [&](const InstanceView& i) { return !health.Forgotten(i); }));
}

}  // namespace quarn::ring
