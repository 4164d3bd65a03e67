/*
 * Keeps the node's ring snapshot current. Start reads the descriptor once and publishes it, then a
 * spawned task watches the key and publishes each later value. Each Publish builds a new snapshot
 * from the descriptor and the previous snapshot.
 */
#include "quarn/coordinator/ring/ring_client.h"

#include <utility>

#include "base/log.h"

namespace quarn::ring {

RingClient::RingClient(RingConfig cfg, kv::Client& kv, std::string key, const kav::Clock& clock)
    : cfg_(cfg), kv_(kv), key_(std::move(key)), clock_(clock), snapshot_(RingSnapshot::Build(nullptr)) {}

void RingClient::Publish(const kv::ValuePtr& value) {
  const auto* desc = dynamic_cast<const proto::Desc*>(value.get());
  // A null value is published as an empty ring; any other value that is not a descriptor leaves
  // the current snapshot in place.
  if (value != nullptr && desc == nullptr) {
    kav::log::Warn("ring: ignoring a value that is not a ring descriptor", {{"key", key_}});
    return;
  }
  snapshot_.Store(RingSnapshot::Build(desc, Snapshot().get()));
}

kav::Result<void> RingClient::Start(const kav::Context& ctx) {
  auto current = kv_.Get(ctx, key_);
  if (!current) return kav::Fail(kav::Wrap(current.error(), "failed to read the ring"));
  Publish(*current);
  const bool started = tasks_.Spawn([this](const kav::Context& ctx) {
    kv_.WatchKey(ctx, key_, [this](const kv::ValuePtr& value) {
      Publish(value);
      // Returning true keeps the watch running until the task's context ends.
      return true;
    });
  });
  if (!started) return kav::Fail("ring client already stopped");
  return {};
}

void RingClient::Stop() { tasks_.Stop(); }

}  // namespace quarn::ring
