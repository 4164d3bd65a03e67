/*
 * The gossip protocol state machine for one node. Handle takes one decoded message and Tick takes
 * the current time; both only change in-memory state and append what should happen next to the
 * caller's Outbox: messages, changed keys, event text and a count of rejected updates. Membership
 * records go through ApplyMember, which queues each change for re-gossip. Values go through a
 * codec merge in Merged, which queues only the change itself. TickGossip drains both queues to a
 * few random live members. Joining and rejoining send whole-state push-pulls on their own
 * back-off, and NoteSettled latches once the join wait is over.
 */
#include "quarn/coordinator/gossip/node.h"

#include <algorithm>
#include <cmath>

namespace quarn::gossip {
namespace {

// Gone members are still held and still gossiped, but they are skipped when counting live members,
// choosing probe or gossip targets, and sending a goodbye.
bool Gone(proto::MemberState s) { return s == proto::DEAD || s == proto::LEFT; }

// At equal incarnations a later state overrides an earlier one: ALIVE < SUSPECT < DEAD, LEFT.
int Rank(proto::MemberState s) {
  // Every state other than ALIVE and SUSPECT ranks 2, so at equal incarnations DEAD and LEFT never
  // override each other; only a higher incarnation moves between them.
  switch (s) {
    case proto::ALIVE: return 0;
    case proto::SUSPECT: return 1;
    default: return 2;
  }
}

// Used only to build event text; an unlisted enum value prints as "unknown".
const char* StateName(proto::MemberState s) {
  switch (s) {
    case proto::ALIVE: return "alive";
    case proto::SUSPECT: return "suspect";
    case proto::DEAD: return "dead";
    case proto::LEFT: return "left";
    default: return "unknown";
  }
}

// Empty addresses and our own are dropped. Every entry gets the same give-up time, so a duplicate
// address simply collapses.
std::map<std::string, TimePoint> Remembered(const std::vector<std::string>& addrs, const std::string& self,
                                            TimePoint until) {
  std::map<std::string, TimePoint> out;
  for (const auto& addr : addrs) {
    if (!addr.empty() && addr != self) out.emplace(addr, until);
  }
  return out;
}

}  // namespace

// joined_ starts true only with no configured seeds and nothing remembered, since a lone node has
// nobody to join. The first probe, gossip and push-pull each wait one interval, and the first
// tombstone purge waits a quarter of the TTL.
Node::Node(KVConfig config, std::string addr, uint64_t incarnation, uint64_t seed, TimePoint now,
           const std::vector<std::string>& remembered)
    : config_(std::move(config)),
      addr_(std::move(addr)),
      incarnation_(incarnation),
      rng_(seed),
      remembered_(Remembered(remembered, addr_, now + config_.dead_node_reclaim_time)),
      joined_(config_.join_members.empty() && remembered_.empty()),
      settled_(joined_),
      next_join_(now),
      join_backoff_(config_.min_join_backoff),
      next_probe_(now + config_.probe_interval),
      next_gossip_(now + config_.gossip_interval),
      next_push_pull_(now + config_.push_pull_interval),
      next_purge_(now + config_.tombstone_ttl / 4) {}

// The count includes this node. With n=1, log10(2)=0.30 rounds up to 1, giving retransmit_mult.
// With n=9, log10(10)=1 still gives 1×mult. With n=10, log10(11)=1.04 gives 2×mult.
int Node::TransmitLimit() const {
  const double n = static_cast<double>(LiveMembers());
  return config_.retransmit_mult * static_cast<int>(std::ceil(std::log10(n + 1)));
}

proto::Member Node::SelfRecord() const {
  proto::Member m;
  m.set_name(config_.node_name);
  m.set_addr(addr_);
  m.set_incarnation(incarnation_);
  // Once Leave has run, every copy of our record says LEFT, including the ones in push-pull state.
  m.set_state(leaving_ ? proto::LEFT : proto::ALIVE);
  return m;
}

size_t Node::LiveMembers() const {
  // Starts at 1 for this node itself; SUSPECT members count as live.
  size_t n = 1;
  for (const auto& [name, m] : members_) n += Gone(m.info.state) ? 0 : 1;
  return n;
}

std::vector<MemberInfo> Node::Members() const {
  std::vector<MemberInfo> out;
  // Our own entry always comes first; the others follow in name order, gone ones included.
  out.push_back(MemberInfo{config_.node_name, addr_, incarnation_, SelfRecord().state()});
  for (const auto& [name, m] : members_) out.push_back(m.info);
  return out;
}

void Node::Send(Outbox& out, const std::string& addr, proto::Message message, bool stream) {
  // The receiver replies to from_addr, and HandleMessage drops any message whose from is its own
  // name.
  message.set_from(config_.node_name);
  message.set_from_addr(addr_);
  out.messages.push_back(Outgoing{addr, std::move(message), stream});
}

// Shuffles all candidates with the seeded generator, then truncates, so an n above the count
// returns them all. The pointers stay valid only until members_ changes.
std::vector<const Node::Member*> Node::RandomLive(size_t n, const std::string& exclude) {
  std::vector<const Member*> live;
  for (const auto& [name, m] : members_) {
    if (!Gone(m.info.state) && name != exclude) live.push_back(&m);
  }
  std::shuffle(live.begin(), live.end(), rng_);
  if (live.size() > n) live.resize(n);
  return live;
}

// --- membership ---

void Node::QueueMember(const proto::Member& m) {
  // Keyed by name, so a newer record for a member replaces the queued one and restarts its
  // transmit count.
  member_queue_[m.name()] = PendingMember{m, TransmitLimit()};
}

bool Node::ApplyMember(const proto::Member& m, TimePoint now, Outbox& out) {
  if (m.name().empty()) return false;
  if (m.name() == config_.node_name) {
    // Someone thinks we are suspect or gone: refute with a higher incarnation, unless we are leaving.
    if (leaving_ || m.state() == proto::ALIVE) return false;
    // Suppose we are at incarnation 5 and a peer claims SUSPECT at 7: we become 8, which beats the
    // claim. We return false because members_ did not change.
    incarnation_ = std::max(incarnation_, m.incarnation()) + 1;
    QueueMember(SelfRecord());
    out.events.push_back("refuted suspicion of this node");
    return false;
  }
  auto it = members_.find(m.name());
  if (it == members_.end()) {
    // An unknown member is taken as reported, even DEAD. Only a live one proves that someone
    // answered us, so only that sets joined_.
    members_[m.name()] = Member{MemberInfo{m.name(), m.addr(), m.incarnation(), m.state()}, now};
    if (!Gone(m.state())) joined_ = true;
    out.events.push_back("member " + m.name() + " is " + StateName(m.state()));
    QueueMember(m);
    return true;
  }
  MemberInfo& cur = it->second.info;
  // A higher incarnation always wins. At equal incarnations only a higher rank wins. For example,
  // SUSPECT 3 beats ALIVE 3, but ALIVE 3 never clears SUSPECT 3; the member must send ALIVE 4.
  const bool newer = m.incarnation() > cur.incarnation ||
                     (m.incarnation() == cur.incarnation && Rank(m.state()) > Rank(cur.state));
  if (!newer) return false;
  const bool state_changed = m.state() != cur.state;
  cur.incarnation = m.incarnation();
  cur.state = m.state();
  // An update without an address keeps the address we already hold.
  if (!m.addr().empty()) cur.addr = m.addr();
  // since moves only when the state changes, so a SUSPECT record at a new incarnation does not
  // restart the suspicion timer.
  if (state_changed) {
    it->second.since = now;
    out.events.push_back("member " + m.name() + " is " + StateName(m.state()));
  }
  QueueMember(m);
  return true;
}

void Node::Leave(Outbox& out) {
  if (leaving_) return;
  leaving_ = true;
  // The bump makes our LEFT record strictly newer than a DEAD or SUSPECT claim others may hold at
  // the old incarnation, since at equal incarnation LEFT would not override DEAD.
  ++incarnation_;
  const proto::Member self = SelfRecord();
  QueueMember(self);
  // Tell every live member directly: the node stops gossiping soon after.
  for (const auto& [name, m] : members_) {
    if (Gone(m.info.state)) continue;
    proto::Message msg;
    *msg.mutable_gossip()->add_members() = self;
    Send(out, m.info.addr, std::move(msg));
  }
}

bool Node::LeaveSpread() const {
  // Our record leaves member_queue_ when TickGossip has used up its transmits. ApplyMember never
  // re-queues it while leaving. A live count of one means nobody is left to tell.
  return leaving_ && (!member_queue_.contains(config_.node_name) || LiveMembers() == 1);
}

// --- values ---

const kv::Codec* Node::CodecById(std::string_view id) const {
  // Linear search in configuration order; the first codec with the id wins.
  for (const auto& codec : config_.codecs) {
    if (codec->Id() == id) return codec.get();
  }
  return nullptr;
}

kv::ValuePtr Node::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second.value;
}

uint64_t Node::KeyVersion(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second.version;
}

void Node::Merged(const std::string& key, const kv::Codec& codec, const kv::Codec::MergeResult& r,
                  Outbox& out) {
  // A null change means the merge altered nothing: no version bump, no watcher wake-up, nothing
  // queued.
  if (!r.change) return;
  Entry& e = values_[key];
  e.codec = &codec;
  e.value = r.merged;
  ++e.version;
  out.changed_keys.push_back(key);
  // Only the change travels on. Changes that have not gone out yet travel together from the start
  // (which also bounds the queue of a node that has nobody to tell).
  std::vector<PendingChange>& pending = change_queue_[key];
  // Three writes before the next gossip tick collapse into one pending change with a fresh
  // transmit count. Once a tick has sent it, the next write starts a new entry, so a receiver that
  // already got the first still gets the rest.
  if (!pending.empty() && !pending.back().sent && pending.back().codec == &codec) {
    pending.back().change = codec.Fold(pending.back().change, *r.change);
    pending.back().transmits = TransmitLimit();
    return;
  }
  pending.push_back(PendingChange{&codec, r.change, TransmitLimit()});
}

bool Node::ApplyLocal(const std::string& key, const kv::Codec& codec, const kv::Value& value,
                      Outbox& out) {
  // Local writes pass true as the merge's third argument, while peers' updates pass false; the
  // codec decides what that changes.
  const kv::Codec::MergeResult r = codec.Merge(Value(key), value, true);
  Merged(key, codec, r, out);
  return r.change != nullptr;
}

void Node::MergeUpdate(const proto::KeyUpdate& update, Outbox& out) {
  const kv::Codec* codec = CodecById(update.codec());
  // Unknown codec, a codec that differs from the key's stored one, and an undecodable payload are
  // all counted in the same field and otherwise ignored.
  if (codec == nullptr) {
    ++out.unknown_codec_updates;
    return;
  }
  auto it = values_.find(update.key());
  if (it != values_.end() && it->second.codec != codec) {
    ++out.unknown_codec_updates;  // one key, one codec
    return;
  }
  kav::Result<kv::ValuePtr> incoming = codec->Decode(update.value());
  if (!incoming) {
    ++out.unknown_codec_updates;
    return;
  }
  // Merged runs the same queueing for peers' changes, so a change learned from a peer is passed on
  // like a local one.
  Merged(update.key(), *codec, codec->Merge(Value(update.key()), **incoming, false), out);
}

void Node::FillState(google::protobuf::RepeatedPtrField<proto::Member>* members,
                     google::protobuf::RepeatedPtrField<proto::KeyUpdate>* values) const {
  *members->Add() = SelfRecord();
  for (const auto& [name, m] : members_) {
    proto::Member* p = members->Add();
    p->set_name(m.info.name);
    p->set_addr(m.info.addr);
    p->set_incarnation(m.info.incarnation);
    p->set_state(m.info.state);
  }
  for (const auto& [key, e] : values_) {
    proto::KeyUpdate* u = values->Add();
    u->set_key(key);
    u->set_codec(std::string(e.codec->Id()));
    u->set_value(e.value->SerializeAsString());
  }
}

// --- inbound ---

void Node::Handle(const proto::Message& message, TimePoint now, Outbox& out) {
  HandleMessage(message, now, out);
  // Checked after every message, so a push-pull reply or the first live member latches settled_.
  NoteSettled();
}

void Node::HandleMessage(const proto::Message& message, TimePoint now, Outbox& out) {
  if (message.from() == config_.node_name) {
    // Our own join, sent to a seed that is this node: nobody answers it.
    if (message.has_push_pull() && message.push_pull().join()) join_reached_self_ = true;
    return;
  }
  switch (message.body_case()) {
    case proto::Message::kPing: {
      // A leaving node stops acking, including probes relayed on someone's behalf.
      if (leaving_) return;
      const auto& target = message.ping().target();
      // An address now used by a different node must not answer for the old one.
      if (!target.empty() && target != config_.node_name) return;  // meant for an earlier owner
      proto::Message ack;
      ack.mutable_ack()->set_seq(message.ping().seq());
      Send(out, message.from_addr(), std::move(ack));
      return;
    }
    case proto::Message::kIndirectPing: {
      const auto& req = message.indirect_ping();
      // The relay pings with a seq from its own counter, so the ack cannot collide with its own
      // probes. The entry maps the ack back to the origin's seq and expires after one probe
      // interval.
      const uint64_t seq = next_seq_++;
      relays_[seq] = Relay{message.from_addr(), req.seq(), now + config_.probe_interval};
      proto::Message ping;
      ping.mutable_ping()->set_seq(seq);
      ping.mutable_ping()->set_target(req.target());
      Send(out, req.target_addr(), std::move(ping));
      return;
    }
    case proto::Message::kAck: {
      const uint64_t seq = message.ack().seq();
      // Our own probe is matched first. An ack for a probe already reset, or for an expired relay,
      // is ignored.
      if (probe_ && probe_->seq == seq) {
        probe_.reset();
        return;
      }
      auto it = relays_.find(seq);
      if (it == relays_.end()) return;
      proto::Message ack;
      ack.mutable_ack()->set_seq(it->second.origin_seq);
      Send(out, it->second.origin_addr, std::move(ack));
      relays_.erase(it);
      return;
    }
    case proto::Message::kGossip:
      for (const auto& m : message.gossip().members()) ApplyMember(m, now, out);
      for (const auto& u : message.gossip().updates()) MergeUpdate(u, out);
      return;
    case proto::Message::kPushPull: {
      const auto& pp = message.push_pull();
      for (const auto& m : pp.members()) ApplyMember(m, now, out);
      for (const auto& u : pp.values()) MergeUpdate(u, out);
      // A reply ends the exchange and proves a peer answered us. A join or a periodic push-pull
      // gets our whole state back by stream.
      if (pp.reply()) {
        joined_ = true;
        return;
      }
      proto::Message reply;
      reply.mutable_push_pull()->set_reply(true);
      FillState(reply.mutable_push_pull()->mutable_members(),
                reply.mutable_push_pull()->mutable_values());
      Send(out, message.from_addr(), std::move(reply), true);
      return;
    }
    case proto::Message::BODY_NOT_SET:
      return;
  }
}

// --- periodic work ---

bool Node::JoinDue(TimePoint now) const { return !joined_ && !leaving_ && now >= next_join_; }

void Node::SendJoinTo(const std::string& addr, Outbox& out) {
  proto::Message msg;
  // A join is a push-pull carrying our whole state, so the seed learns about us and answers with
  // its own state.
  msg.mutable_push_pull()->set_join(true);
  FillState(msg.mutable_push_pull()->mutable_members(), msg.mutable_push_pull()->mutable_values());
  Send(out, addr, std::move(msg), true);
}

void Node::SendJoin(const std::vector<std::string>& addrs, TimePoint now, Outbox& out) {
  seed_addrs_ = addrs;
  // The set removes duplicates between seeds and remembered members, and also removes our own
  // address.
  std::set<std::string> targets(addrs.begin(), addrs.end());
  for (const auto& [addr, until] : remembered_) targets.insert(addr);
  targets.erase(addr_);
  for (const auto& addr : targets) {
    // Each target is awaited even when its earlier join is still connecting. A first send finds
    // the map's default time point, so it is never skipped.
    join_awaiting_.insert(addr);
    TimePoint& in_flight_until = join_in_flight_[addr];
    if (now < in_flight_until) continue;
    SendJoinTo(addr, out);
    in_flight_until = now + config_.stream_timeout;
  }
  join_sent_ = join_sent_ || !targets.empty();
  if (targets.empty()) {
    joined_ = true;  // we are the only seed: the others join us
  } else {
    // With backoff bounds m and M, successive attempts wait m, 2m, 4m, and so on, capped at M.
    next_join_ = now + join_backoff_;
    join_backoff_ = std::min(join_backoff_ * 2, config_.max_join_backoff);
  }
  NoteSettled();
}

void Node::JoinUndelivered(const std::string& addr) {
  // Clearing in-flight state lets the next join or rejoin attempt reach this address at once,
  // without waiting for the stream time-out.
  join_awaiting_.erase(addr);
  join_in_flight_.erase(addr);
  if (auto it = retries_.find(addr); it != retries_.end()) it->second.in_flight_until = TimePoint{};
  NoteSettled();
}

void Node::NoteSettled() {
  if (settled_) return;
  // The one seed that is us never answers: the wait is over once it is the only one left.
  const size_t self = join_reached_self_ ? 1 : 0;
  settled_ = joined_ || (join_sent_ && join_awaiting_.size() <= self);
}

std::set<std::string> Node::RejoinTargets() const {
  // Starting the set with our own address keeps this node out of the targets.
  std::set<std::string> live{addr_};
  for (const auto& [name, m] : members_) {
    if (!Gone(m.info.state)) live.insert(m.info.addr);
  }
  std::set<std::string> out;
  const auto add = [&](const std::string& addr) {
    if (!addr.empty() && !live.contains(addr)) out.insert(addr);
  };
  for (const auto& addr : seed_addrs_) add(addr);
  for (const auto& [addr, until] : remembered_) add(addr);
  for (const auto& [name, m] : members_) {
    if (Gone(m.info.state)) add(m.info.addr);
  }
  return out;
}

bool Node::RejoinDue(TimePoint now) const {
  if (!joined_ || leaving_) return false;
  for (const auto& addr : RejoinTargets()) {
    auto it = retries_.find(addr);
    // An address without a retry entry counts as due, so Rejoin runs and creates the entry. That
    // first pass only schedules the try.
    if (it == retries_.end() || it->second.Due(now)) return true;
  }
  return false;
}

void Node::Rejoin(const std::vector<std::string>& seeds, TimePoint now, Outbox& out) {
  if (!joined_ || leaving_) return;
  seed_addrs_ = seeds;
  const std::set<std::string> targets = RejoinTargets();
  // Dropping addresses that are no longer targets, such as a member alive again, makes them start
  // from the minimum back-off the next time they are lost.
  std::erase_if(retries_, [&](const auto& r) { return !targets.contains(r.first); });
  for (const auto& addr : targets) {
    // A newly lost member has only just stopped answering: the first try waits one back-off.
    auto [it, fresh] = retries_.try_emplace(
        addr, Retry{now + config_.min_rejoin_backoff, config_.min_rejoin_backoff, TimePoint{}});
    Retry& r = it->second;
    if (fresh || !r.Due(now)) continue;
    SendJoinTo(addr, out);
    // With min m and max M, tries go out at m, then 2m later, 4m later, and so on, capped at M.
    r.backoff = std::min(r.backoff * 2, config_.max_rejoin_backoff);
    r.next = now + r.backoff;
    r.in_flight_until = now + config_.stream_timeout;
  }
}

std::vector<std::string> Node::KnownAddrs() const {
  // Built through a set, so the result is sorted and unique.
  std::set<std::string> addrs;
  for (const auto& [name, m] : members_) {
    if (!m.info.addr.empty()) addrs.insert(m.info.addr);
  }
  for (const auto& [addr, until] : remembered_) addrs.insert(addr);
  addrs.erase(addr_);
  return {addrs.begin(), addrs.end()};
}

void Node::Tick(TimePoint now, Outbox& out) {
  // While leaving, gossip runs on every tick regardless of the interval, and nothing else runs.
  if (leaving_) {
    TickGossip(out);  // keep spreading the goodbye until the owner stops us
    return;
  }
  // Timeouts run first, so a member declared dead this tick is already queued when gossip goes
  // out.
  TickTimeouts(now, out);
  TickProbe(now, out);
  if (now >= next_gossip_) {
    next_gossip_ = now + config_.gossip_interval;
    TickGossip(out);
  }
  if (now >= next_push_pull_) {
    next_push_pull_ = now + config_.push_pull_interval;
    TickPushPull(out);
  }
  if (now >= next_purge_) {
    next_purge_ = now + config_.tombstone_ttl / 4;
    // The purge cutoff is now minus the TTL. The result replaces the value without a version bump
    // or a watcher wake-up.
    for (auto& [key, e] : values_) e.value = e.codec->PurgeTombstones(e.value, now - config_.tombstone_ttl);
  }
}

void Node::TickTimeouts(TimePoint now, Outbox& out) {
  // A remembered member is one no longer once a live member has its address, or once it stayed
  // silent as long as a dead member is held; then it is not waited for either.
  for (auto it = remembered_.begin(); it != remembered_.end();) {
    const bool known = std::any_of(members_.begin(), members_.end(), [&](const auto& m) {
      return m.second.info.addr == it->first && !Gone(m.second.info.state);
    });
    // Kept only while no live member has the address and its give-up time is still ahead.
    if (!known && now < it->second) {
      ++it;
      continue;
    }
    join_awaiting_.erase(it->first);
    it = remembered_.erase(it);
  }
  NoteSettled();
  for (auto it = members_.begin(); it != members_.end();) {
    Member& m = it->second;
    // DEAD at the same incarnation outranks SUSPECT, so ApplyMember accepts it, resets since and
    // queues it.
    if (m.info.state == proto::SUSPECT && now - m.since >= config_.suspicion_timeout) {
      proto::Member dead;
      dead.set_name(m.info.name);
      dead.set_addr(m.info.addr);
      dead.set_incarnation(m.info.incarnation);
      dead.set_state(proto::DEAD);
      ApplyMember(dead, now, out);
    }
    // Because since was just reset, a member marked dead this tick is removed only after the
    // reclaim time. Removing it from member_queue_ stops gossip about a forgotten member.
    if (Gone(m.info.state) && now - m.since >= config_.dead_node_reclaim_time) {
      member_queue_.erase(it->first);
      it = members_.erase(it);
      continue;
    }
    ++it;
  }
  for (auto it = relays_.begin(); it != relays_.end();) {
    it = now >= it->second.expires ? relays_.erase(it) : std::next(it);
  }
}

void Node::TickProbe(TimePoint now, Outbox& out) {
  // Three phases measured from the send: wait for the direct ack, then ask relays after
  // probe_timeout, then declare SUSPECT after probe_interval.
  if (probe_) {
    auto it = members_.find(probe_->target);
    if (it == members_.end() || Gone(it->second.info.state)) {
      probe_.reset();
    } else if (now - probe_->sent >= config_.probe_interval) {
      // Neither the target nor anyone on its behalf answered in time.
      proto::Member suspect;
      suspect.set_name(it->second.info.name);
      suspect.set_addr(it->second.info.addr);
      suspect.set_incarnation(it->second.info.incarnation);
      suspect.set_state(proto::SUSPECT);
      ApplyMember(suspect, now, out);
      probe_.reset();
    } else if (!probe_->indirect_sent && now - probe_->sent >= config_.probe_timeout) {
      probe_->indirect_sent = true;
      const std::string target_addr = it->second.info.addr;
      // Relays receive our own seq, so an ack they forward matches probe_->seq.
      for (const Member* relay : RandomLive(static_cast<size_t>(config_.indirect_checks), probe_->target)) {
        proto::Message msg;
        msg.mutable_indirect_ping()->set_seq(probe_->seq);
        msg.mutable_indirect_ping()->set_target(probe_->target);
        msg.mutable_indirect_ping()->set_target_addr(target_addr);
        Send(out, relay->info.addr, std::move(msg));
      }
    }
  }
  // Only one probe is outstanding at a time; a new one waits both for that probe to end and for
  // the interval.
  if (probe_ || now < next_probe_) return;
  next_probe_ = now + config_.probe_interval;
  // Round robin over a shuffled order, so every member is probed within n intervals.
  while (!probe_order_.empty()) {
    std::string name = std::move(probe_order_.back());
    probe_order_.pop_back();
    auto it = members_.find(name);
    if (it == members_.end() || Gone(it->second.info.state)) continue;
    probe_ = Probe{name, next_seq_++, now, false};
    proto::Message ping;
    ping.mutable_ping()->set_seq(probe_->seq);
    ping.mutable_ping()->set_target(name);
    Send(out, it->second.info.addr, std::move(ping));
    return;
  }
  for (const auto& [name, m] : members_) {
    if (!Gone(m.info.state)) probe_order_.push_back(name);
  }
  std::shuffle(probe_order_.begin(), probe_order_.end(), rng_);
}

void Node::TickGossip(Outbox& out) {
  // A change is never counted as sent while there are no targets; it waits in the queue.
  if (member_queue_.empty() && change_queue_.empty()) return;
  const std::vector<const Member*> targets = RandomLive(static_cast<size_t>(config_.gossip_nodes), "");
  if (targets.empty()) return;  // nobody to tell yet: everything waits
  // A key's pending changes travel folded into one update.
  std::vector<proto::KeyUpdate> updates;
  for (auto& [key, pending] : change_queue_) {
    kv::ValuePtr folded;
    // All of a key's pending changes are folded into one update. The updates are built once and
    // the same message goes to every target.
    for (const PendingChange& p : pending) folded = folded ? p.codec->Fold(folded, *p.change) : p.change;
    proto::KeyUpdate& u = updates.emplace_back();
    u.set_key(key);
    u.set_codec(std::string(pending.front().codec->Id()));
    u.set_value(folded->SerializeAsString());
  }
  for (const Member* target : targets) {
    proto::Message msg;
    proto::Gossip* g = msg.mutable_gossip();
    for (auto& [name, p] : member_queue_) {
      *g->add_members() = p.member;
      // Each target costs one transmission. For example, with 6 transmits and 3 targets per tick,
      // a record lasts two ticks.
      --p.transmits;
    }
    for (const proto::KeyUpdate& u : updates) *g->add_updates() = u;
    Send(out, target->info.addr, std::move(msg));
  }
  std::erase_if(member_queue_, [](const auto& kv) { return kv.second.transmits <= 0; });
  for (auto& [key, pending] : change_queue_) {
    std::erase_if(pending, [&](PendingChange& p) {
      // Marking a change as sent stops later writes from folding into it.
      p.sent = true;
      p.transmits -= static_cast<int>(targets.size());
      return p.transmits <= 0;
    });
  }
  std::erase_if(change_queue_, [](const auto& kv) { return kv.second.empty(); });
}

void Node::TickPushPull(Outbox& out) {
  std::vector<std::string> targets;
  // One random live member, plus one random member held DEAD (never LEFT), each get our whole
  // state by stream. A reply comes back as a push-pull reply.
  for (const Member* m : RandomLive(1, "")) targets.push_back(m->info.addr);
  // A member we hold dead may only be cut off from us: offering it our state lets it refute, and
  // that is how the two sides of a healed partition find each other again.
  std::vector<const Member*> dead;
  for (const auto& [name, m] : members_) {
    if (m.info.state == proto::DEAD) dead.push_back(&m);
  }
  if (!dead.empty()) {
    targets.push_back(dead[std::uniform_int_distribution<size_t>(0, dead.size() - 1)(rng_)]->info.addr);
  }
  for (const auto& addr : targets) {
    proto::Message msg;
    FillState(msg.mutable_push_pull()->mutable_members(), msg.mutable_push_pull()->mutable_values());
    Send(out, addr, std::move(msg), true);
  }
}

}  // namespace quarn::gossip
