#include "quarn/storage/maintenance/access_updater.h"

#include <algorithm>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/maintenance/record_store.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;
using std::chrono::steady_clock;

}  // namespace

AccessUpdater::AccessUpdater(RecordStore& records, size_t buffer_size,
                             std::chrono::nanoseconds interval, std::chrono::nanoseconds delay,
                             kav::Clock& clock)
    : records_(records),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::seconds(1)),
      delay_(delay),
      clock_(clock),
      queue_(std::max<size_t>(buffer_size, 1)),
      last_recorded_(std::max<size_t>(buffer_size, 1)),
      tasks_(kav::TaskGroup::Options{.name = "access updater"}) {}

AccessUpdater::~AccessUpdater() { Stop(); }

void AccessUpdater::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // The task ends when the queue is closed and drained, not when its context ends: what was
  // queued before Stop is still written.
  tasks_.Spawn([this](const kav::Context&) { Run(); });
  log::Info("accessUpdater: started");
}

void AccessUpdater::Stop() {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  log::Info("accessUpdater: stopping");
  // The task drains what is queued, writes it and ends; closing comes first, so that it does.
  queue_.Close();
  tasks_.Stop();
}

void AccessUpdater::Update(std::string_view key, int64_t unix_seconds) {
  common::CacheMetrics& metrics = common::Metrics();
  if (queue_.TrySend(Note{std::string(key), unix_seconds})) {
    metrics.lru_access_updates.Increment();
  } else if (!queue_.Closed()) {
    metrics.errors.WithLabelValues("access_updater", "buffer_full").Increment();
  }
}

void AccessUpdater::UpdateNow(std::string_view key) { Update(key, kav::UnixSeconds(clock_.Now())); }

void AccessUpdater::Flush() {
  log::Debug("accessUpdater: flushing (external request)");
  {
    std::lock_guard lock(lifecycle_mu_);
    if (!started_ || stopped_) return;
  }
  auto done = std::make_shared<kav::Event>();
  // Refused once Stop closed the queue; a request queued before that is still served by the task.
  if (!queue_.Send(FlushRequest{done})) return;
  done->Wait();
}

void AccessUpdater::Run() {
  auto next_flush = steady_clock::now() + interval_;
  for (;;) {
    const auto wait = std::max(next_flush - steady_clock::now(), steady_clock::duration::zero());
    std::optional<Message> message = queue_.ReceiveFor(wait);
    if (message) {
      if (Note* note = std::get_if<Note>(&*message)) {
        Gate(std::move(*note));
      } else {
        // Every note queued before the request has passed the gate by now (the queue is FIFO).
        log::Debug("accessUpdater: collecting updates");
        FlushBatch();
        std::get<FlushRequest>(*message).done->Set();
      }
    } else if (queue_.Closed()) {
      break;  // closed and drained
    }
    if (steady_clock::now() >= next_flush) {
      FlushBatch();
      next_flush = steady_clock::now() + interval_;
    }
  }
  FlushBatch();
}

void AccessUpdater::Gate(Note note) {
  // Peek: looking a key up must not make it look recently recorded.
  if (std::optional<int64_t> last = last_recorded_.Peek(note.key);
      last && std::chrono::seconds(note.unix_seconds - *last) <= delay_) {
    return;
  }
  pending_[note.key] = note.unix_seconds;
  last_recorded_.Add(std::move(note.key), note.unix_seconds);
}

void AccessUpdater::FlushBatch() {
  if (pending_.empty()) return;
  log::Debug("accessUpdater: flushing batch of size " + std::to_string(pending_.size()));
  // Each access entry is written under its key's stripe, after checking that the key still has
  // a record: otherwise a delete between the check and the write would leave an entry (and an
  // index row) for a key that is gone.
  std::vector<std::string> keys;
  keys.reserve(kKeysPerBatch);
  auto write_chunk = [&] {
    if (keys.empty()) return;
    RecordChange change(records_, keys);
    for (const std::string& key : keys) {
      auto record = change.Read(key);
      if (!record || !record->Present()) continue;  // deleted (or unreadable): nothing to track
      change.SetAccess(key, AccessTime(std::chrono::seconds(pending_.at(key))));
    }
    const uint32_t operations = change.Batch().Count();
    if (auto written = change.Commit(); !written) {
      log::Error("accessUpdater: failed to flush batch", {{"error", written.error()}});
    } else if (operations > 0) {
      log::Info("accessUpdater: flushed batch of size " + std::to_string(operations));
    }
    keys.clear();
  };
  for (const auto& entry : pending_) {
    keys.push_back(entry.first);
    if (keys.size() == kKeysPerBatch) write_chunk();
  }
  write_chunk();
  // Notes whose write failed are not retried: the gate already holds their time.
  pending_.clear();
}

}  // namespace quarn::storage
