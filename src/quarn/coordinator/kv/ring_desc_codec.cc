#include "quarn/coordinator/kv/ring_desc_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include "ring.pb.h"

namespace quarn::kv {
namespace {

using ring::proto::Desc;
using ring::proto::InstanceDesc;

std::string DeterministicBytes(const InstanceDesc& d) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  d.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

// The total order of two versions of one instance: version first, then bytes.
bool Newer(const InstanceDesc& a, const InstanceDesc& b) {
  if (a.version() != b.version()) return a.version() > b.version();
  return DeterministicBytes(a) > DeterministicBytes(b);
}

// Equal apart from the version: a CAS that writes back what it read changes nothing.
bool SameContent(const InstanceDesc& a, const InstanceDesc& b) {
  InstanceDesc x = a;
  InstanceDesc y = b;
  x.set_version(0);
  y.set_version(0);
  return google::protobuf::util::MessageDifferencer::Equals(x, y);
}

const Desc& AsDesc(const Value& v) { return static_cast<const Desc&>(v); }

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
  const Desc& in = AsDesc(incoming);
  static const Desc kEmpty;
  const Desc& cur = current ? AsDesc(*current) : kEmpty;

  auto merged = std::make_shared<Desc>(cur);
  auto change = std::make_shared<Desc>();
  auto& out = *merged->mutable_instances();

  for (const auto& [id, inc] : in.instances()) {
    auto it = out.find(id);
    if (local_cas) {
      // The caller wrote this instance: its content decides, and its version is ours to stamp.
      if (it != out.end() && !it->second.removed() && SameContent(it->second, inc)) continue;
      InstanceDesc written = inc;
      if (it != out.end() && written.version() <= it->second.version()) {
        written.set_version(it->second.version() + 1);
      }
      out[id] = written;
      (*change->mutable_instances())[id] = written;
      continue;
    }
    if (it != out.end() && !Newer(inc, it->second)) continue;
    out[id] = inc;
    (*change->mutable_instances())[id] = inc;
  }

  if (local_cas) {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               clock_.Now().time_since_epoch())
                               .count();
    for (auto& [id, inst] : out) {
      if (inst.removed() || in.instances().contains(id)) continue;
      InstanceDesc tombstone;
      tombstone.set_version(inst.version() + 1);
      tombstone.set_removed(true);
      tombstone.set_removed_at_unix_ms(now_ms);
      inst = tombstone;
      (*change->mutable_instances())[id] = tombstone;
    }
  }

  if (change->instances().empty()) return {current, nullptr};
  return {std::move(merged), std::move(change)};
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
