// The gossip protocol of one node, without threads, sockets or clocks of its own: membership in the
// SWIM family (probe, indirect probe through k members, suspicion, dead, incarnations, leave),
// epidemic spreading of changes, push-pull of whole states, joining through seeds, and the
// replicated values merged by their codecs.
//
// Everything comes in as calls (Tick with the time, Handle with a received message) and goes out
// as messages collected in an Outbox, which the caller sends after releasing its own lock.
// Not thread-safe: the owner (Store) serialises all calls under its lock. Nothing blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gossip.pb.h"
#include "quarn/coordinator/gossip/config.h"
#include "quarn/coordinator/kv/codec.h"

namespace quarn::gossip {

using TimePoint = std::chrono::system_clock::time_point;

struct Outgoing {
  std::string addr;
  proto::Message message;  // `from` and `from_addr` are filled in by the node
  bool stream = false;     // must go by TCP (push-pull); otherwise by size
};

struct Outbox {
  std::vector<Outgoing> messages;
  std::vector<std::string> changed_keys;  // keys whose value changed: wake their watchers
  std::vector<std::string> events;        // membership changes worth a log record
  size_t unknown_codec_updates = 0;       // updates dropped because their codec is not registered
};

struct MemberInfo {
  std::string name;
  std::string addr;
  uint64_t incarnation = 0;
  proto::MemberState state = proto::ALIVE;
};

class Node {
 public:
  // `config` must be Effective(). `incarnation` should exceed that of any earlier run of this node
  // (the store uses the wall clock in milliseconds), so a restarted node wins over its old self.
  // `remembered`: the addresses of the members an earlier run knew (the members file); they are
  // joined as seeds are, until they answer or the dead-node reclaim time passes.
  Node(KVConfig config, std::string addr, uint64_t incarnation, uint64_t seed, TimePoint now,
       const std::vector<std::string>& remembered = {});

  const std::string& Name() const { return config_.node_name; }
  const std::string& Addr() const { return addr_; }

  void Tick(TimePoint now, Outbox& out);
  void Handle(const proto::Message& message, TimePoint now, Outbox& out);

  // Joining: true while no seed has answered and a new attempt is due.
  bool JoinDue(TimePoint now) const;
  // Sends a join (push-pull) to each of `addrs` (the resolved seeds) and each remembered member,
  // except our own address and those whose last join may still be connecting (see Retry), and
  // schedules the next attempt.
  void SendJoin(const std::vector<std::string>& addrs, TimePoint now, Outbox& out);
  // A join frame that could not be handed to `addr` (refused, unreachable, timed out).
  void JoinUndelivered(const std::string& addr);
  // Nothing more to wait for before this node acts on its view: a seed or remembered member
  // answered, a peer's join reached us, there was nobody to join, or every one tried so far was
  // out of reach or turned out to be this node itself. Once true it stays true.
  bool JoinSettled() const { return settled_; }

  // Rejoining, once joined: true when a seed, a remembered member or a member held dead or left
  // (none of them a live member's address) is due for another try.
  bool RejoinDue(TimePoint now) const;
  // Sends a join to every such address that is due (`seeds`: the resolved seeds), each on its own
  // back-off from min_rejoin_backoff, doubling, to max_rejoin_backoff, and never while the last
  // try to it may still be on its way; an address that is a live member's again starts afresh when
  // it is lost the next time.
  void Rejoin(const std::vector<std::string>& seeds, TimePoint now, Outbox& out);

  // The addresses worth remembering across a restart: every member's (whatever its state) and the
  // remembered ones not yet given up, without our own; ascending and unique.
  std::vector<std::string> KnownAddrs() const;

  // Marks this node as left and tells every live member at once.
  void Leave(Outbox& out);
  // True once the goodbye was gossiped as often as any change is, or nobody is left to tell.
  bool LeaveSpread() const;

  // The stored value of `key` (tombstones included), its codec, and a counter that moves on every
  // change of the key (0 while it has none).
  kv::ValuePtr Value(const std::string& key) const;
  uint64_t KeyVersion(const std::string& key) const;
  const kv::Codec* CodecById(std::string_view id) const;
  // Merges a value written on this node; false when nothing changed.
  bool ApplyLocal(const std::string& key, const kv::Codec& codec, const kv::Value& value, Outbox& out);

  std::vector<MemberInfo> Members() const;
  size_t LiveMembers() const;  // ALIVE or SUSPECT, this node included

 private:
  struct Member {
    MemberInfo info;
    TimePoint since;  // when the state last changed
  };
  struct Entry {
    const kv::Codec* codec = nullptr;
    kv::ValuePtr value;
    uint64_t version = 0;
  };
  struct PendingChange {
    const kv::Codec* codec = nullptr;
    kv::ValuePtr change;
    int transmits = 0;
    bool sent = false;  // went out at least once; until then later changes fold into it
  };
  struct PendingMember {
    proto::Member member;
    int transmits = 0;
  };
  struct Probe {
    std::string target;
    uint64_t seq = 0;
    TimePoint sent;
    bool indirect_sent = false;
  };
  struct Relay {
    std::string origin_addr;
    uint64_t origin_seq = 0;
    TimePoint expires;
  };
  struct Retry {
    TimePoint next;
    Millis backoff;
    // The last try may still be connecting (an unreachable host holds one of the transport's
    // stream senders up to the stream time-out): no second one to the address before then, unless
    // the transport reported it undelivered.
    TimePoint in_flight_until;
    bool Due(TimePoint now) const { return now >= next && now >= in_flight_until; }
  };

  int TransmitLimit() const;
  proto::Member SelfRecord() const;
  // Applies what a peer says about a member; true when it changed our view (and is re-gossiped).
  bool ApplyMember(const proto::Member& m, TimePoint now, Outbox& out);
  void QueueMember(const proto::Member& m);
  void MergeUpdate(const proto::KeyUpdate& update, Outbox& out);
  void Merged(const std::string& key, const kv::Codec& codec, const kv::Codec::MergeResult& r,
              Outbox& out);
  void FillState(google::protobuf::RepeatedPtrField<proto::Member>* members,
                 google::protobuf::RepeatedPtrField<proto::KeyUpdate>* values) const;
  std::vector<const Member*> RandomLive(size_t n, const std::string& exclude);

  void HandleMessage(const proto::Message& message, TimePoint now, Outbox& out);
  void TickProbe(TimePoint now, Outbox& out);
  void TickGossip(Outbox& out);
  void TickPushPull(Outbox& out);
  void TickTimeouts(TimePoint now, Outbox& out);
  // Latches settled_ once the join has settled.
  void NoteSettled();
  void SendJoinTo(const std::string& addr, Outbox& out);
  // Seeds, remembered members and members held dead or left whose address no live member has.
  std::set<std::string> RejoinTargets() const;
  void Send(Outbox& out, const std::string& addr, proto::Message message, bool stream = false);

  const KVConfig config_;
  const std::string addr_;
  uint64_t incarnation_;
  bool leaving_ = false;
  std::mt19937_64 rng_;
  uint64_t next_seq_ = 1;

  std::map<std::string, Member> members_;  // every other node we know of
  std::map<std::string, Entry> values_;
  std::map<std::string, PendingMember> member_queue_;
  // Each change counts its own transmissions, so a change keeps travelling only as long as it is
  // news: a key that changes all the time (heartbeats) does not drag its earlier changes along.
  std::map<std::string, std::vector<PendingChange>> change_queue_;  // by key, oldest first

  std::optional<Probe> probe_;
  std::vector<std::string> probe_order_;
  std::map<uint64_t, Relay> relays_;

  // Remembered members not heard from yet, each with the time it is given up (as a member held
  // dead is forgotten).
  std::map<std::string, TimePoint> remembered_;
  bool joined_;
  bool settled_;
  // Seeds a join went to that may still answer, and whether a join came back to us (a seed written
  // under an address of ours that is not the one we advertise).
  std::set<std::string> join_awaiting_;
  std::map<std::string, TimePoint> join_in_flight_;  // by address: until when the last join may connect
  bool join_sent_ = false;
  bool join_reached_self_ = false;
  TimePoint next_join_;
  Millis join_backoff_;
  std::vector<std::string> seed_addrs_;     // the seeds as last resolved
  std::map<std::string, Retry> retries_;  // by address: the rejoin targets' back-off
  TimePoint next_probe_;
  TimePoint next_gossip_;
  TimePoint next_push_pull_;
  TimePoint next_purge_;
};

}  // namespace quarn::gossip
