#include "quarn/coordinator/kv/ring_desc_codec.h"

#include <optional>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include "base/fnv.h"
#include "ring.pb.h"

namespace quarn::kv {
namespace {

using ring::proto::Desc;
using ring::proto::InstanceDesc;
using ring::proto::InstanceHeartbeat;

template <typename Message>
std::string DeterministicBytes(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

// The total order of two versions of one instance (or of two heartbeats of it): version first,
// then bytes.
template <typename Message>
bool Newer(const Message& a, const Message& b) {
  if (a.version() != b.version()) return a.version() > b.version();
  return DeterministicBytes(a) > DeterministicBytes(b);
}

// The instance without what a heartbeat changes (the time) or a write stamps (the version).
InstanceDesc Content(const InstanceDesc& d, bool with_timestamp) {
  InstanceDesc c = d;
  c.set_version(0);
  if (!with_timestamp) c.set_timestamp(0);
  return c;
}

// Equal apart from the version: a CAS that writes back what it read changes nothing.
bool SameContent(const InstanceDesc& a, const InstanceDesc& b) {
  return google::protobuf::util::MessageDifferencer::Equals(Content(a, true), Content(b, true));
}

// Equal apart from the version and the heartbeat time.
bool OnlyHeartbeatDiffers(const InstanceDesc& a, const InstanceDesc& b) {
  return google::protobuf::util::MessageDifferencer::Equals(Content(a, false), Content(b, false));
}

uint64_t ContentFingerprint(const InstanceDesc& d) {
  return kav::Fnv1a64(DeterministicBytes(Content(d, false)));
}

InstanceHeartbeat HeartbeatOf(const InstanceDesc& written) {
  InstanceHeartbeat hb;
  hb.set_timestamp(written.timestamp());
  hb.set_version(written.version());
  hb.set_content(ContentFingerprint(written));
  return hb;
}

// `base` as the heartbeat rewrote it, or nothing when the heartbeat was written over other content.
std::optional<InstanceDesc> Beat(const InstanceDesc& base, const InstanceHeartbeat& hb) {
  if (base.removed() || ContentFingerprint(base) != hb.content()) return std::nullopt;
  InstanceDesc beat = base;
  beat.set_timestamp(hb.timestamp());
  beat.set_version(hb.version());
  return beat;
}

const Desc& AsDesc(const Value& v) { return static_cast<const Desc&>(v); }

// The caller of a CAS on this node wrote `in`: its content decides, and its versions are ours to
// stamp. An instance that `in` lacks is removed (a tombstone).
void MergeLocal(const Desc& in, int64_t now_ms, Desc& merged, Desc& change) {
  auto& out = *merged.mutable_instances();
  for (const auto& [id, inc] : in.instances()) {
    auto it = out.find(id);
    const bool live = it != out.end() && !it->second.removed();
    if (live && SameContent(it->second, inc)) continue;
    InstanceDesc written = inc;
    if (it != out.end() && written.version() <= it->second.version()) {
      written.set_version(it->second.version() + 1);
    }
    if (live && !written.removed() && OnlyHeartbeatDiffers(it->second, written)) {
      (*change.mutable_heartbeats())[id] = HeartbeatOf(written);
    } else {
      (*change.mutable_instances())[id] = written;
    }
    out[id] = std::move(written);
  }
  for (auto& [id, inst] : out) {
    if (inst.removed() || in.instances().contains(id)) continue;
    InstanceDesc tombstone;
    tombstone.set_version(inst.version() + 1);
    tombstone.set_removed(true);
    tombstone.set_removed_at_unix_ms(now_ms);
    inst = tombstone;
    (*change.mutable_instances())[id] = tombstone;
  }
}

// A peer's whole instances and heartbeats: the newer version of each instance wins. What travels
// on is what changed here: a whole instance (from a push-pull) that is only newer by its heartbeat
// goes on as a heartbeat.
void MergeRemote(const Desc& in, Desc& merged, Desc& change) {
  auto& out = *merged.mutable_instances();
  for (const auto& [id, inc] : in.instances()) {
    auto it = out.find(id);
    if (it == out.end()) {
      out[id] = inc;
      (*change.mutable_instances())[id] = inc;
      continue;
    }
    if (!Newer(inc, it->second)) continue;
    if (!it->second.removed() && !inc.removed() && OnlyHeartbeatDiffers(it->second, inc)) {
      (*change.mutable_heartbeats())[id] = HeartbeatOf(inc);
    } else {
      (*change.mutable_instances())[id] = inc;
    }
    it->second = inc;
  }
  for (const auto& [id, hb] : in.heartbeats()) {
    auto it = out.find(id);
    if (it == out.end()) continue;
    std::optional<InstanceDesc> beat = Beat(it->second, hb);
    if (!beat || !Newer(*beat, it->second)) continue;
    it->second = *beat;
    // What travels on stays as small as what came in, unless the whole instance goes anyway.
    auto whole = change.mutable_instances()->find(id);
    if (whole != change.mutable_instances()->end()) {
      whole->second = std::move(*beat);
    } else {
      (*change.mutable_heartbeats())[id] = hb;
    }
  }
}

}  // namespace

kav::Result<ValuePtr> RingDescCodec::Decode(std::string_view bytes) const {
  auto desc = std::make_shared<Desc>();
  if (!desc->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return kav::Fail("ringDesc: malformed ring descriptor");
  }
  return desc;
}

Codec::MergeResult RingDescCodec::Merge(const ValuePtr& current, const Value& incoming,
                                        bool local_cas) const {
  if (incoming.GetDescriptor() != Desc::descriptor()) return {current, nullptr};
  static const Desc kEmpty;
  auto merged = std::make_shared<Desc>(current ? AsDesc(*current) : kEmpty);
  auto change = std::make_shared<Desc>();
  if (local_cas) {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               clock_.Now().time_since_epoch())
                               .count();
    MergeLocal(AsDesc(incoming), now_ms, *merged, *change);
  } else {
    MergeRemote(AsDesc(incoming), *merged, *change);
  }
  if (change->instances().empty() && change->heartbeats().empty()) return {current, nullptr};
  return {std::move(merged), std::move(change)};
}

ValuePtr RingDescCodec::Fold(const ValuePtr& pending, const Value& change) const {
  if (change.GetDescriptor() != Desc::descriptor()) return pending;
  const Desc& in = AsDesc(change);
  auto out = pending ? std::make_shared<Desc>(AsDesc(*pending)) : std::make_shared<Desc>();
  auto& instances = *out->mutable_instances();
  auto& heartbeats = *out->mutable_heartbeats();
  for (const auto& [id, inc] : in.instances()) {
    auto it = instances.find(id);
    if (it == instances.end() || Newer(inc, it->second)) instances[id] = inc;
  }
  for (const auto& [id, hb] : in.heartbeats()) {
    auto it = heartbeats.find(id);
    if (it == heartbeats.end() || Newer(hb, it->second)) heartbeats[id] = hb;
  }
  // A whole instance and a heartbeat of it travel as one entry: the heartbeat goes when the whole
  // instance is as new, and is folded into it when it was written over that content.
  for (auto it = heartbeats.begin(); it != heartbeats.end();) {
    auto whole = instances.find(it->first);
    if (whole == instances.end()) {
      ++it;
      continue;
    }
    if (it->second.version() <= whole->second.version()) {
      it = heartbeats.erase(it);
    } else if (std::optional<InstanceDesc> beat = Beat(whole->second, it->second)) {
      whole->second = std::move(*beat);
      it = heartbeats.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

ValuePtr RingDescCodec::Visible(const ValuePtr& value) const {
  if (!value) return nullptr;
  const Desc& d = AsDesc(*value);
  bool any_removed = false;
  bool any_visible = false;
  for (const auto& [id, inst] : d.instances()) {
    (inst.removed() ? any_removed : any_visible) = true;
  }
  if (!any_visible) return nullptr;
  if (!any_removed) return value;
  auto visible = std::make_shared<Desc>();
  for (const auto& [id, inst] : d.instances()) {
    if (!inst.removed()) (*visible->mutable_instances())[id] = inst;
  }
  return visible;
}

ValuePtr RingDescCodec::PurgeTombstones(const ValuePtr& value,
                                        std::chrono::system_clock::time_point cutoff) const {
  if (!value) return value;
  const int64_t cutoff_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
  const Desc& d = AsDesc(*value);
  auto old = [&](const InstanceDesc& inst) {
    return inst.removed() && inst.removed_at_unix_ms() < cutoff_ms;
  };
  bool any = false;
  for (const auto& [id, inst] : d.instances()) any = any || old(inst);
  if (!any) return value;
  auto purged = std::make_shared<Desc>();
  for (const auto& [id, inst] : d.instances()) {
    if (!old(inst)) (*purged->mutable_instances())[id] = inst;
  }
  return purged;
}

}  // namespace quarn::kv
