// The codec of the ring descriptor (quarn::ring::proto::Desc), ID "ringDesc".
//
// Instances merge one by one: the higher `version` wins, and two different instances with the same
// version are ordered by their serialized bytes, so every node picks the same winner whatever the
// order updates arrive in. A removal is a tombstone: a newer version with `removed` set and the time
// it was written; readers never see it (Visible) and it is forgotten after a while (PurgeTombstones).
// A local CAS stamps versions itself: an instance whose content changed gets a version above the one
// it replaces, an instance the new value lacks becomes a tombstone.
// A write that changes only an instance's heartbeat time gossips as a heartbeat (time, version and
// a fingerprint of the rest) instead of the whole instance with its tokens: a node applies it to
// its copy when that copy has the fingerprinted content, and drops it otherwise (its copy is then
// outdated, and the next exchange of whole descriptors brings the instance). Stored values never
// hold heartbeats.
// Stateless apart from the clock; thread-safe.
#pragma once

#include "base/clock.h"
#include "quarn/coordinator/kv/codec.h"

namespace quarn::kv {

inline constexpr std::string_view kRingDescCodecId = "ringDesc";

class RingDescCodec final : public Codec {
 public:
  // `clock` stamps tombstones; it must outlive the codec.
  explicit RingDescCodec(const kav::Clock& clock = kav::SystemClock()) : clock_(clock) {}

  std::string_view Id() const override { return kRingDescCodecId; }
  kav::Result<ValuePtr> Decode(std::string_view bytes) const override;
  MergeResult Merge(const ValuePtr& current, const Value& incoming, bool local_cas) const override;
  ValuePtr Fold(const ValuePtr& pending, const Value& change) const override;
  ValuePtr Visible(const ValuePtr& value) const override;
  ValuePtr PurgeTombstones(const ValuePtr& value,
                           std::chrono::system_clock::time_point cutoff) const override;

 private:
  const kav::Clock& clock_;
};

}  // namespace quarn::kv
