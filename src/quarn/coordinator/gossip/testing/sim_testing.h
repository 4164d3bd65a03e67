// Header-only helpers of the gossip tests and benchmarks: reading and writing one node's instance in the ring
// descriptor through a store's client, and checking what the cluster agrees on.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarn/coordinator/gossip/kv_store.h"
#include "ring.pb.h"

namespace quarn::gossip::testing {

// The key every helper reads and writes, through the "ringDesc" codec.
inline constexpr std::string_view kRingKey = "ring";

// An inbound side that ignores everything: for endpoints that only send (a rogue peer).
struct IgnoreInbound final : Inbound {
  void OnFrame(std::string_view) override {}
  void OnDropped(DropReason) override {}
  void OnUndelivered(const std::string&) override {}
  void OnFailure(const kav::Error&) override {}
};

// A fresh directory for members files (a node's data directory), removed with what it holds.
class DataDir {
 public:
  // mkdtemp fills in the XXXXXX in place. On failure `path_` stays empty and Made() is false,
  // which SetUp asserts. The per-node subdirectory under it is not created here.
  DataDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kav-gossip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // Passing an error_code keeps remove_all from throwing out of the destructor.
  ~DataDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
  // Where node `name` keeps its members file.
  std::string MembersFile(const std::string& name) const { return (path_ / name / "gossip-members").string(); }
  bool Made() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

using ring::proto::Desc;

namespace detail {

// Uses a new client per call, and returns its error when the codec is unknown. The callback copies
// the current descriptor, or starts empty, then applies `edit` and allows retries, so interference
// re-runs `edit` on the newer value.
inline kav::Result<void> Update(Store& store, const std::function<void(Desc&)>& edit) {
  KAV_ASSIGN_OR_RETURN(auto client, store.NewClient("ringDesc"));
  return client->CAS(*kav::Background(), kRingKey, [&](const kv::ValuePtr& current)
                         -> kav::Result<kv::Client::CasDecision> {
    auto next = std::make_shared<Desc>();
    if (current) next->CopyFrom(*current);
    edit(*next);
    return kv::Client::CasDecision{next, true};
  });
}

}  // namespace detail

inline kav::Result<void> PutInstance(Store& store, const std::string& id, const std::string& addr) {
  return detail::Update(store, [&](Desc& d) {
    // operator[] creates the instance when absent, so this both adds and overwrites.
    auto& inst = (*d.mutable_instances())[id];
    inst.set_addr(addr);
    inst.set_state(ring::proto::ACTIVE);
  });
}

inline kav::Result<void> RemoveInstance(Store& store, const std::string& id) {
  // The erased entry is absent from a local CAS, which the codec treats as a removal. Get then
  // leaves the instance out.
  return detail::Update(store, [&](Desc& d) { d.mutable_instances()->erase(id); });
}

// Writes instances sorted by id as "id=addr@version", joined by spaces. For example, b at B
// version 1 and a at A version 3 give "a=A@3 b=B@1". No value gives "", and an unknown codec gives
// "<no client>".
inline std::string RingText(Store& store) {
  auto client = store.NewClient("ringDesc");
  if (!client) return "<no client>";
  auto value = (*client)->Get(*kav::Background(), kRingKey);
  if (!value || !*value) return "";
  const auto& d = static_cast<const Desc&>(**value);
  std::map<std::string, std::string> sorted;
  for (const auto& [id, inst] : d.instances()) sorted[id] = fmt::format("{}@{}", inst.addr(), inst.version());
  std::string out;
  for (const auto& [id, text] : sorted) out += fmt::format("{}{}={}", out.empty() ? "" : " ", id, text);
  return out;
}

// An empty list agrees. Every store, the first included, is compared with the first one's text. An
// empty `want` accepts any common text, so it cannot demand an empty ring.
inline bool RingsAgree(const std::vector<Store*>& stores, const std::string& want = "") {
  if (stores.empty()) return true;
  const std::string first = RingText(*stores.front());
  if (!want.empty() && first != want) return false;
  for (Store* s : stores) {
    if (RingText(*s) != first) return false;
  }
  return true;
}

// Returns the state of the first member named `name` that `observer` lists, or nullopt when it
// knows no such member.
inline std::optional<proto::MemberState> StateOf(const Store& observer, const std::string& name) {
  for (const MemberInfo& m : observer.Members()) {
    if (m.name == name) return m.state;
  }
  return std::nullopt;
}

// True when every observer sees every name in exactly `state`. A name an observer does not know
// fails, since nullopt never equals a state. Empty observers or names give true.
inline bool AllSee(const std::vector<Store*>& observers, const std::vector<std::string>& names,
            proto::MemberState state) {
  for (const Store* o : observers) {
    for (const auto& n : names) {
      if (StateOf(*o, n) != state) return false;
    }
  }
  return true;
}

}  // namespace quarn::gossip::testing
