/*
 * Runs a gossip-replicated key-value store around a Node that holds the protocol state. Start,
 * Stop and OnFailure move the state from New through Starting and Running to Stopping and
 * Terminated, or to Failed. The transport calls OnFrame, OnDropped and OnUndelivered. Frames are
 * decoded outside mu_ and handed to the node under mu_. The node fills an Outbox, which Dispatch
 * sends after the lock is released, logging events and waking watchers. Codec-bound clients read,
 * compare-and-swap and watch keys by comparing per-key versions under mu_.
 */
#include "quarn/coordinator/gossip/kv_store.h"

#include <cerrno>
#include <random>

#include <fmt/format.h>
#include <prometheus/counter.h>

#include "quarn/coordinator/gossip/members_file.h"

namespace quarn::gossip {
namespace {

constexpr int kMaxCasAttempts = 10;

// Two draws fill the high and low halves of a 64-bit seed.
uint64_t DrawSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

// The suffix is the seed's low 24 bits as six hex digits; seed 0x1234abcdef gives "-abcdef".
KVConfig Prepare(KVConfig config, uint64_t seed) {
  KVConfig c = config.Effective();
  if (c.randomize_node_name) c.node_name += fmt::format("-{:06x}", seed & 0xffffff);
  return c;
}

// A seed of zero means "draw one", so zero itself can never be used as a seed.
Store::Deps Seeded(Store::Deps deps) {
  if (deps.seed == 0) deps.seed = DrawSeed();
  return deps;
}

// max_skew keeps the FrameOptions default.
FrameOptions OptionsOf(const KVConfig& c) {
  FrameOptions o;
  o.key = c.frame_key;
  o.max_frame = c.max_frame_size;
  return o;
}

}  // namespace

std::string_view ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kNew: return "New";
    case ServiceState::kStarting: return "Starting";
    case ServiceState::kRunning: return "Running";
    case ServiceState::kStopping: return "Stopping";
    case ServiceState::kTerminated: return "Terminated";
    case ServiceState::kFailed: return "Failed";
  }
  return "Unknown";
}

// A client bound to one codec: every key it touches holds values of that codec.
class Store::BoundClient final : public kv::Client {
 public:
  // Holds references only, so the store and the codec from config_.codecs must outlive the client.
  BoundClient(Store& store, const kv::Codec& codec) : store_(store), codec_(codec) {}
  kav::Result<kv::ValuePtr> Get(const kav::Context&, std::string_view key) override {
    return store_.Get(codec_, key);
  }
  kav::Result<void> CAS(const kav::Context&, std::string_view key, const CasFn& update) override {
    return store_.CAS(codec_, key, update);
  }
  void WatchKey(const kav::Context& ctx, std::string_view key,
                const std::function<bool(const kv::ValuePtr&)>& on_value) override {
    store_.WatchKey(codec_, ctx, key, on_value);
  }

 private:
  Store& store_;
  const kv::Codec& codec_;
};

// config_ reads deps_.seed and frame_options_ reads config_, so each must be initialized after the
// one it reads.
Store::Store(KVConfig config, Deps deps)
    : deps_(Seeded(std::move(deps))),
      config_(Prepare(std::move(config), deps_.seed)),
      frame_options_(OptionsOf(config_)) {
  // Without a registry the metric pointers are left unset, and every use checks them for null.
  if (deps_.registry == nullptr) return;
  try {
    auto& dropped = prometheus::BuildCounter()
                        .Name("quarn_gossip_dropped_frames_total")
                        .Help("Gossip frames dropped unread, by reason.")
                        .Register(*deps_.registry);
    for (size_t i = 0; i < kDropReasonCount; ++i) {
      // Index i is cast back to a DropReason, so slot i matches the index CountDrop computes from
      // the enum.
      dropped_metric_[i] =
          &dropped.Add({{"reason", std::string(DropReasonName(static_cast<DropReason>(i)))}});
    }
    auto& bytes = prometheus::BuildCounter()
                      .Name("quarn_gossip_bytes_total")
                      .Help("Gossip frame bytes sent and received.")
                      .Register(*deps_.registry);
    sent_bytes_metric_ = &bytes.Add({{"direction", "sent"}});
    received_bytes_metric_ = &bytes.Add({{"direction", "received"}});
  } catch (const std::exception& e) {
    // A registry that already holds other metrics under these names: the store runs unmeasured.
    Log("warn", fmt::format("gossip metrics not registered: {}", e.what()));
    // Clears everything in case registration failed part-way, for example after the drop counters
    // were added but before the byte counters.
    dropped_metric_.fill(nullptr);
    sent_bytes_metric_ = received_bytes_metric_ = nullptr;
  }
}

namespace {

// Runs `fn` at once and then every `period` until `ctx` ends; the wait ends at once with it.
void Every(const kav::Context& ctx, Millis period, const std::function<void()>& fn) {
  // fn runs before the first wait; WaitFor returning true means the context has ended.
  while (!ctx.Done()) {
    fn();
    if (ctx.WaitFor(period)) return;
  }
}

}  // namespace

Store::~Store() {
  // Gives Stop enough time for its leave wait plus one stream time-out.
  auto ctx = kav::WithTimeout(kav::Background(), config_.leave_timeout + config_.stream_timeout);
  // Only a running store announces its leave; in any other state the tasks and transport are
  // simply stopped.
  if (State() == ServiceState::kRunning) (void)Stop(*ctx);
  tasks_.Stop();
  if (deps_.transport) deps_.transport->Stop();
}

kav::Result<void> Store::Start(const kav::Context& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  // A store starts at most once; a stopped or failed store cannot be restarted.
  if (State() != ServiceState::kNew) {
    return kav::Fail(fmt::format("gossip store cannot start in state {}", ServiceStateName(State())));
  }
  if (auto err = ctx.Err()) return kav::Fail(*err);
  state_ = ServiceState::kStarting;
  kav::Result<std::string> addr = deps_.transport->Start(*this);
  if (!addr) {
    // Marking the store Failed makes a later Stop return an error rather than touch the null
    // node_.
    state_ = ServiceState::kFailed;
    return kav::Fail(kav::Wrap(addr.error(), "failed to start gossip transport"));
  }
  std::vector<std::string> remembered = ReadRemembered();
  {
    std::lock_guard save(save_mu_);
    // Starts the saved list as the file's contents, so SaveMembers skips rewriting an unchanged
    // list.
    saved_members_ = remembered;
  }
  const auto now = deps_.clock->Now();
  // Taking the incarnation from the wall clock gives a restarted node a larger incarnation, as
  // long as the clock has moved forward.
  const uint64_t incarnation = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  {
    std::lock_guard lock(mu_);
    node_ = std::make_unique<Node>(config_, *addr, incarnation, deps_.seed, now, remembered);
    NoteJoinProgress();  // nobody to join
  }
  if (deps_.background_tasks) {
    // A quarter of the gossip interval, bounded to 5–50 ms: 200 ms gives 50, 1000 ms gives 250
    // clamped to 50, and 12 ms gives 3 raised to 5.
    const auto period = std::clamp<Millis>(config_.gossip_interval / 4, Millis(5), Millis(50));
    tasks_.Spawn(
        [this, period](const kav::Context& ctx) { Every(ctx, period, [this] { Tick(); }); });
    // Joining resolves seed names and the members file is written to disk, both of which may take
    // long: they have a task of their own so that probes and gossip never wait for them.
    tasks_.Spawn([this, period](const kav::Context& ctx) {
      Every(ctx, period, [this, &ctx] {
        TryJoin(ctx);
        SaveMembers();
      });
    });
  }
  // The state is set before waiting because TryJoin does nothing unless the store is Running.
  state_ = ServiceState::kRunning;
  // The wait needs the background tasks, since nothing else would tick or join during it.
  if (deps_.background_tasks) AwaitFirstJoin(ctx);
  return {};
}

void Store::AwaitFirstJoin(const kav::Context& ctx) {
  // The callback takes and releases mu_ before notifying, so the wake-up cannot fall between a
  // waiter's predicate check and its sleep.
  kav::ContextRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    join_cv_.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + config_.start_join_wait;
  bool settled = false;  // or Start's context ended: then the caller has given up anyway
  {
    std::unique_lock lock(mu_);
    settled = join_cv_.wait_until(lock, deadline, [&] { return ctx.Done() || node_->JoinSettled(); });
  }
  if (!settled) {
    Log("warn", fmt::format("no seed answered within {} ms; this node starts on its own view of the "
                            "cluster and goes on joining",
                            config_.start_join_wait.count()));
  }
}

void Store::NoteJoinProgress() {
  // The exchange lets only the first settled call notify.
  if (node_->JoinSettled() && !joined_.exchange(true)) join_cv_.notify_all();
}

std::vector<std::string> Store::ReadRemembered() const {
  if (config_.members_file.empty()) return {};
  kav::Result<std::vector<std::string>> read = ReadMembersFile(config_.members_file);
  if (read) {
    Log("info", fmt::format("remembered {} members from {}; joining them beside the seeds", read->size(),
                            config_.members_file));
    return std::move(*read);
  }
  // A missing file is the normal first start, so it is logged as info rather than a warning.
  if (kav::ErrnoOf(read.error()) == ENOENT) {
    Log("info", fmt::format("no members file {} yet; joining the seeds only", config_.members_file));
  } else {
    Log("warn", "remembered members not read, joining the seeds only: " + read.error().What());
  }
  return {};
}

void Store::SaveMembers() {
  if (config_.members_file.empty()) return;
  // save_mu_ serializes writes and guards saved_members_; mu_ is taken inside it only briefly, so
  // the lock order is save_mu_ then mu_.
  std::lock_guard save(save_mu_);
  std::vector<std::string> known;
  {
    std::lock_guard lock(mu_);
    if (!node_) return;
    known = node_->KnownAddrs();
  }
  if (known == saved_members_) return;
  // A failed write is tried again at the next change, not every round.
  saved_members_ = known;
  if (auto written = WriteMembersFile(config_.members_file, std::move(known)); !written) {
    Log("warn", "failed to write the members file: " + written.error().What());
  }
}

kav::Result<void> Store::Stop(const kav::Context& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  const ServiceState s = State();
  // Stopping a terminated store is a no-op. A store still in New has no node_, so it is marked
  // terminated directly.
  if (s == ServiceState::kFailed) return kav::Fail("gossip store has failed");
  if (s == ServiceState::kTerminated) return {};
  if (s == ServiceState::kNew) {
    state_ = ServiceState::kTerminated;
    return {};
  }
  state_ = ServiceState::kStopping;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    // The leave message is built under the lock but sent by Dispatch after the lock is released.
    node_->Leave(out);
  }
  Dispatch(out);
  if (deps_.background_tasks) {
    // The goodbye spreads with the next gossip rounds; wait for them, but not beyond the time-out.
    const auto deadline = std::chrono::steady_clock::now() + config_.leave_timeout;
    // Polls every 10 ms until the leave has spread, the deadline passes or ctx ends.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (node_->LeaveSpread()) break;
      }
      if (ctx.WaitFor(std::chrono::milliseconds(10))) break;
    }
  }
  tasks_.Stop();
  deps_.transport->Stop();
  state_ = ServiceState::kTerminated;
  {
    std::lock_guard lock(mu_);
  }
  watch_cv_.notify_all();
  return {};
}

void Store::OnFailure(const kav::Error& error) {
  ServiceState expected = ServiceState::kRunning;
  // Only a running store becomes Failed, and only once, so repeated transport errors log a single
  // line.
  if (state_.compare_exchange_strong(expected, ServiceState::kFailed)) {
    Log("error", "gossip transport failed: " + error.What());
  }
}

kav::Result<std::unique_ptr<kv::Client>> Store::NewClient(std::string_view codec_id) {
  for (const auto& codec : config_.codecs) {
    // The first codec whose Id matches is bound.
    if (codec->Id() == codec_id) return std::make_unique<BoundClient>(*this, *codec);
  }
  return kav::Fail(fmt::format("no codec registered with ID \"{}\"", codec_id));
}

std::string Store::Addr() const {
  std::lock_guard lock(mu_);
  return node_ ? node_->Addr() : std::string();
}

std::vector<MemberInfo> Store::Members() const {
  std::lock_guard lock(mu_);
  return node_ ? node_->Members() : std::vector<MemberInfo>{};
}

StoreStats Store::Stats() const {
  StoreStats s;
  // Each counter is loaded on its own, so the fields of one snapshot can come from slightly
  // different moments.
  s.frames_sent = frames_sent_.load();
  s.bytes_sent = bytes_sent_.load();
  s.frames_received = frames_received_.load();
  s.bytes_received = bytes_received_.load();
  for (size_t i = 0; i < kDropReasonCount; ++i) s.dropped[i] = dropped_[i].load();
  return s;
}

void Store::Log(std::string_view level, std::string_view msg) const {
  // With no logger nothing is written; the logger's result is discarded.
  if (deps_.logger == nullptr) return;
  (void)deps_.logger->Log({"level", std::string(level), "msg", std::string(msg), "node",
                           config_.node_name});
}

void Store::CountDrop(DropReason reason) {
  const auto i = static_cast<size_t>(reason);
  dropped_[i].fetch_add(1);
  if (dropped_metric_[i]) dropped_metric_[i]->Increment();
}

// --- the protocol's I/O ---

void Store::Tick() {
  const ServiceState s = State();
  // Ticks continue while Stopping so the leave message keeps spreading.
  if (s != ServiceState::kRunning && s != ServiceState::kStopping) return;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    node_->Tick(deps_.clock->Now(), out);
    NoteJoinProgress();  // a silent remembered member may have been given up
  }
  Dispatch(out);
  // Without tasks of our own the caller's tick also joins; the joiner task does it otherwise.
  if (!deps_.background_tasks) {
    // Uses the task context, so a lookup is cut short once the tasks are stopped.
    TryJoin(*tasks_.Ctx());
    SaveMembers();
  }
}

void Store::TryJoin(const kav::Context& ctx) {
  bool first_join = false;
  {
    std::lock_guard lock(mu_);
    if (State() != ServiceState::kRunning) return;
    const auto now = deps_.clock->Now();
    first_join = node_->JoinDue(now);
    // Only the first join or a due rejoin goes on; the lock is then released for the seed lookup.
    if (!first_join && !node_->RejoinDue(now)) return;
  }
  std::vector<std::string> addrs = ResolveSeeds();
  // A context that ended during the lookup sends nothing.
  if (ctx.Done()) return;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (first_join) {
      node_->SendJoin(addrs, deps_.clock->Now(), out);
    } else {
      node_->Rejoin(addrs, deps_.clock->Now(), out);
    }
    NoteJoinProgress();  // we may be the only seed
  }
  Dispatch(out);
}

std::vector<std::string> Store::ResolveSeeds() {
  // Without a resolver, or with no seeds, the configured addresses are used as they are.
  if (deps_.resolver == nullptr || config_.join_members.empty()) return config_.join_members;
  // Name lookups may block: never under the lock, and cut short when the store stops. Seeds are
  // looked up anew on every try, so a seed that came back under another address is found.
  auto lookup_ctx = kav::WithTimeout(tasks_.Ctx(), config_.stream_timeout);
  if (auto r = deps_.resolver->Resolve(*lookup_ctx, config_.join_members); !r) {
    Log("warn", "failed to resolve seed addresses: " + r.error().What());
  }
  // The resolver's addresses are used even after a failed lookup.
  return deps_.resolver->Addresses();
}

void Store::OnFrame(std::string_view frame) {
  // Every received frame is counted, including the ones dropped below.
  frames_received_.fetch_add(1);
  bytes_received_.fetch_add(frame.size());
  if (received_bytes_metric_) received_bytes_metric_->Increment(static_cast<double>(frame.size()));
  // Decoding happens before taking mu_, so a bad frame never holds the lock.
  auto message = DecodeFrame(frame, frame_options_, deps_.clock->Now());
  if (!message) {
    CountDrop(message.error());
    return;
  }
  Outbox out;
  {
    std::lock_guard lock(mu_);
    const ServiceState s = State();
    // Frames that arrive before the node exists or after the store has stopped are counted but not
    // handled.
    if (!node_ || (s != ServiceState::kRunning && s != ServiceState::kStopping)) return;
    node_->Handle(*message, deps_.clock->Now(), out);
    NoteJoinProgress();
  }
  Dispatch(out);
}

void Store::OnDropped(DropReason reason) { CountDrop(reason); }

void Store::OnUndelivered(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (!node_) return;
  node_->JoinUndelivered(addr);
  NoteJoinProgress();
}

void Store::Dispatch(Outbox& out) {
  // Each update whose codec is unknown counts as one drop.
  for (size_t i = 0; i < out.unknown_codec_updates; ++i) CountDrop(DropReason::kUnknownCodec);
  // Any change wakes all watchers; each one compares its key's version itself.
  if (!out.changed_keys.empty()) watch_cv_.notify_all();
  for (const auto& event : out.events) Log("info", event);
  // One timestamp serves every frame of the outbox.
  const auto now = deps_.clock->Now();
  for (Outgoing& o : out.messages) {
    std::string frame = EncodeFrame(o.message, frame_options_, now);
    frames_sent_.fetch_add(1);
    bytes_sent_.fetch_add(frame.size());
    if (sent_bytes_metric_) sent_bytes_metric_->Increment(static_cast<double>(frame.size()));
    // The 1400-byte limit includes header and MAC, so a 1500-byte frame goes by stream even if a
    // packet was wanted.
    if (o.stream || frame.size() > kMaxPacketSize) {
      deps_.transport->SendStream(o.addr, std::move(frame));
    } else {
      deps_.transport->SendPacket(o.addr, std::move(frame));
    }
  }
}

// --- the key-value client ---

kav::Result<kv::ValuePtr> Store::Get(const kv::Codec& codec, std::string_view key) {
  kv::ValuePtr value;
  {
    std::lock_guard lock(mu_);
    // Before Start the value stays empty, and the codec decides what that reads as.
    if (node_) value = node_->Value(std::string(key));
  }
  return codec.Visible(value);
}

kav::Result<void> Store::CAS(const kv::Codec& codec, std::string_view key,
                             const kv::Client::CasFn& update) {
  const std::string k(key);
  // Optimistic: read the version, run update outside the lock, and apply only if the version is
  // unchanged.
  for (int attempt = 0; attempt < kMaxCasAttempts; ++attempt) {
    kv::ValuePtr current;
    uint64_t version = 0;
    {
      std::lock_guard lock(mu_);
      if (!node_) return kav::Fail("gossip store is not running");
      current = node_->Value(k);
      version = node_->KeyVersion(k);
    }
    KAV_ASSIGN_OR_RETURN(kv::Client::CasDecision decision, update(codec.Visible(current)));
    // An update with no value writes nothing and succeeds.
    if (!decision.value) return {};
    Outbox out;
    {
      std::lock_guard lock(mu_);
      if (node_->KeyVersion(k) == version) {
        node_->ApplyLocal(k, codec, *decision.value, out);
      } else if (!decision.retry) {
        return kav::Fail(fmt::format("CAS of key \"{}\": value changed concurrently", k));
      } else {
        // Retries with a fresh read of the key.
        continue;
      }
    }
    Dispatch(out);
    return {};
  }
  // Reached after ten attempts that each lost to a concurrent change.
  return kav::Fail(fmt::format("CAS of key \"{}\": gave up after {} attempts", k, kMaxCasAttempts));
}

void Store::WatchKey(const kv::Codec& codec, const kav::Context& ctx, std::string_view key,
                     const std::function<bool(const kv::ValuePtr&)>& on_value) {
  const std::string k(key);
  kav::ContextRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    watch_cv_.notify_all();
  });
  // Starting at 0 means the first value is reported as soon as the key's version is nonzero.
  uint64_t seen = 0;
  while (true) {
    kv::ValuePtr value;
    {
      std::unique_lock lock(mu_);
      watch_cv_.wait(lock, [&] {
        // node_ is null before Start, so a watch waits until the node exists.
        return ctx.Done() || (node_ && node_->KeyVersion(k) != seen);
      });
      if (ctx.Done()) return;
      seen = node_->KeyVersion(k);
      value = node_->Value(k);
    }
    // Readers never see tombstones, and a key with nothing visible has no value to report.
    kv::ValuePtr visible = codec.Visible(value);
    // An invisible value is skipped but its version is still recorded; a callback that returns
    // false ends the watch.
    if (visible && !on_value(visible)) return;
  }
}

}  // namespace quarn::gossip
