// Put, Get and DeleteKey of the store, and what they share.
#include <cerrno>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "base/readers.h"
#include "quarn/common/bufferpool.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/storage_readers.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/storage_db_errors.h"
#include "quarn/storage/meta/utils.h"
#include "quarn/storage/storage_engine.h"
#include "quarn/storage/storage_metrics.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;

// How many times Get follows a record that changed while its file was being opened (a compaction,
// a replacing put or a recompaction moved the value) before it reports the failed open.
constexpr int kMaxRecordFollows = 3;

// now + ttl seconds, held at the largest time when the sum would overflow: a ttl beyond the end
// of time means "never", not a time in the past.
int64_t ExpiryAfter(int64_t now_unix_seconds, int64_t ttl_seconds) {
  if (now_unix_seconds > 0 &&
      ttl_seconds > std::numeric_limits<int64_t>::max() - now_unix_seconds) {
    return std::numeric_limits<int64_t>::max();
  }
  return now_unix_seconds + ttl_seconds;
}

int64_t UnixNanos(kav::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The store's error for a raw file that could not be written, by what the system reported.
kav::Error ClassifyRawWriteFailure(std::string_view key, const kav::Error& cause) {
  switch (kav::ErrnoOf(cause)) {
    case ENOSPC:
      return NewStorageFullError("Put", cause);
    case ENOENT:
    case EACCES:
    case EPERM:
      return NewIORetryableError("Put", key, cause);
    default:
      return NewIOError("Put", key, cause);
  }
}

// Passes a value through while it stays within `limit` bytes; the read that carries it past
// fails with ErrValueOverBudget, so a value the disk budget cannot hold is never written whole.
// Once Admit was called, each read first gives back what the reads before it reserved (the writer
// wrote those bytes before it read again, and they are counted where they lie now) and reserves
// what it passes on, waiting for room: no byte of the value is written unreserved.
class BudgetedValue final : public Reader {
 public:
  BudgetedValue(Reader& value, int64_t limit, BudgetReservation& reservation)
      : value_(value), limit_(limit), reservation_(reservation) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    if (admitting_) reservation_.Settle();
    kav::Result<size_t> n = value_.Read(buf);
    if (!n) {
      source_failed_ = true;
      return n;
    }
    read_ += static_cast<int64_t>(*n);
    if (limit_ > 0 && read_ > limit_) return kav::Fail(ErrValueOverBudget());
    if (admitting_) reservation_.Add(static_cast<int64_t>(*n));
    return n;
  }
  // Reserves the `unwritten` bytes read so far, and from now on what every read passes on.
  void Admit(int64_t unwritten) {
    reservation_.Add(unwritten);
    admitting_ = true;
  }
  // Whether the caller's stream failed (it was cut off, or its context ended): no fault of the
  // store's, so it is no error record of the store's either.
  bool SourceFailed() const { return source_failed_; }

 private:
  Reader& value_;
  const int64_t limit_;  // <= 0: none
  BudgetReservation& reservation_;
  bool admitting_ = false;
  bool source_failed_ = false;
  int64_t read_ = 0;
};

// Records a Put that failed on `what`: at error level, unless the caller's value stream failed.
void LogPutFailure(const BudgetedValue& value, std::string_view what, std::string_view key, const kav::Error& err) {
  if (value.SourceFailed()) {
    log::Debug("storage.Put: the value's stream failed", {{"key", key}, {"error", err}});
  } else {
    log::Error(what, {{"key", key}, {"error", err}});
  }
}

// A stream of `window` of a stored file value, positioned at the window's first byte without
// reading the bytes before it.
kav::Result<std::unique_ptr<Reader>> WindowOf(std::unique_ptr<FileSection> section,
                                              ValueWindow window) {
  if (window.offset > 0) KAV_RETURN_IF_ERROR(section->Seek(window.offset));
  if (window.offset + window.length >= section->Length())
    return std::unique_ptr<Reader>(std::move(section));
  return std::unique_ptr<Reader>(
      std::make_unique<kav::LimitedReader>(std::move(section), window.length));
}

}  // namespace

bool StorageEngine::Expired(const proto::ValueMessage& record) const {
  return IsExpired(record, kav::UnixSeconds(clock_.Now()));
}

kav::Result<void> StorageEngine::Put(std::string_view key, Reader& any_value, int64_t ttl_seconds,
                                     Replace replace) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  OperationMetrics metrics("put");

  // Before the value, which reserves through it.
  BudgetReservation reservation(*budget_, [this] { AskForRoom(); });
  BudgetedValue value(any_value, budget_->MaxValue(), reservation);
  // One byte more than the inline threshold tells an inline value from a raw one without reading
  // the rest of a large value into memory.
  const size_t head_capacity = static_cast<size_t>(config_.inline_threshold) + 1;
  common::PooledBuffer head = common::AcquireBuffer(head_capacity);
  auto head_size = kav::ReadFull(value, head.span());
  if (!head_size && kav::Is(head_size.error(), ErrValueOverBudget())) {
    return RefuseOverBudget(key, metrics);
  }
  if (!head_size) {
    metrics.Count("error");
    metrics.CountError("io");
    LogPutFailure(value, "storage.Put: failed to read value", key, head_size.error());
    return kav::Fail(NewIOError("Put", key, head_size.error()));
  }

  // Values of a few bytes are markers such as the invalidation tombstones of the layer above, and
  // an invalidation frees space: it must never wait for it.
  constexpr size_t kMarkerMaxBytes = 64;
  if (*head_size == head_capacity || *head_size > kMarkerMaxBytes) {
    value.Admit(static_cast<int64_t>(*head_size));
  }

  const kav::Clock::TimePoint now = clock_.Now();
  proto::ValueMessage record;
  if (ttl_seconds > 0) {
    record.set_expiry(ExpiryAfter(kav::UnixSeconds(now), ttl_seconds));
    log::Debug("storage.Put: setting TTL",
               {{"key", key}, {"ttl", ttl_seconds}, {"expiry", record.expiry()}});
  }
  std::optional<RawFileWrite> raw;
  if (*head_size == head_capacity) {
    metrics.SetStorageType("raw_file");
    kav::PrefixedReader whole(std::string_view(head.data(), *head_size), value);
    auto written = file_manager_->Write(key, whole);
    if (!written && kav::Is(written.error(), ErrValueOverBudget())) return RefuseOverBudget(key, metrics);
    if (!written) {
      metrics.Count("error");
      metrics.CountError("file");
      LogPutFailure(value, "storage.Put: failed to write to segment", key, written.error());
      kav::Error failure = ClassifyRawWriteFailure(key, written.error());
      // Dead segment entries are what deletes leave on a full volume: reclaim them now.
      if (GetType(failure) == ErrorType::kTypeStorageFull) RequestReclaim();
      return kav::Fail(std::move(failure));
    }
    raw = std::move(*written);
    record.set_value_type(proto::RAW_FILE);
    record.set_raw_file_path(raw->path);
    record.set_value_length(raw->bytes);
    record.set_checksum(raw->crc32);
  } else {
    metrics.SetStorageType("inline");
    // A marker lives on the reserve, as a delete does: the invalidation it belongs to frees what it
    // replaces, and refusing it would leave the old entry readable.
    if (!disk_space_->Claim(static_cast<int64_t>(*head_size)) && *head_size > kMarkerMaxBytes) {
      metrics.Count("error");
      metrics.CountError("file");
      log::Warn("storage.Put: volume at its free-space reserve, put refused", {{"key", key}});
      RequestReclaim();
      return kav::Fail(NewStorageFullError(
          "Put", ErrReserveReached()));
    }
    record.set_value_type(proto::INLINE);
    record.set_data(head.data(), *head_size);
    record.set_value_length(static_cast<int64_t>(*head_size));
  }
  head = common::PooledBuffer();

  std::string encoded;
  if (!record.SerializeToString(&encoded)) {
    const kav::Error cause("failed to marshal value message");
    log::Error("storage.Put: failed to marshal value message", {{"key", key}});
    if (raw) RemoveUnreferencedFile(raw->path);
    return kav::Fail(NewInternalError("Put", cause));
  }

  if (auto committed = CommitRecord(key, record, encoded, raw ? &*raw : nullptr, now, replace);
      !committed) {
    metrics.Count("error");
    metrics.CountError("rocksdb");
    log::Error("storage.Put: failed to store record", {{"key", key}, {"error", committed.error()}});
    // No record names the new file: it would only leak.
    if (raw) RemoveUnreferencedFile(raw->path);
    return kav::Fail(committed.error());
  }

  metrics.Count("success");
  metrics.CountBytes(record.value_length());
  if (budget_->Pressed()) cleaner_->Kick();
  return {};
}

kav::Result<void> StorageEngine::RefuseOverBudget(std::string_view key, OperationMetrics& metrics) {
  metrics.Count("error");
  // A cache meets such values as a matter of course (objects larger than the node's budget):
  // nothing is wrong with the store.
  log::Info("storage.Put: value larger than the disk budget holds, refused",
            {{"key", key}, {"max_value", budget_->MaxValue()}, {"budget", budget_->Max()}});
  return kav::Fail(NewStorageFullError("Put", ErrValueOverBudget()));
}

kav::Result<void> StorageEngine::CommitRecord(std::string_view key,
                                              const proto::ValueMessage& record,
                                              const std::string& encoded, const RawFileWrite* raw,
                                              kav::Clock::TimePoint now, Replace replace) {
  RecordChange change(*records_, key);
  auto old = change.Read(key);
  if (!old) return kav::Fail(MapRocksDBError("Put", key, old.error()));
  if (replace == Replace::kUnlessLater && !raw && old->Decoded() && !Expired(old->record) &&
      old->record.value_type() == proto::INLINE && old->record.data().size() == record.data().size() &&
      old->record.data() > record.data()) {
    log::Debug("storage.Put: a later marker is stored, kept", {{"key", key}});
    return {};
  }
  log::Debug("storage.putLow: storing in RocksDB", {{"key", key}});
  if (raw && raw->bytes <= config_.compact_threshold) {
    const CompactionRowEntry row = PrepareEntryForCompaction(key, raw->path, UnixNanos(now));
    change.Batch().Put(row.key, row.value);
  }
  change.Batch().Put(MakeMetadataKey(key), encoded);
  if (budget_->Max() > 0) change.SetAccess(key, AccessTime(now));
  change.Adds(record.value_length());
  // An undecodable record is replaced as none: the running total never counted it either.
  change.Releases(key, *old, ReleaseMode::kQueue,
                  "storage.Put: failed to add replaced raw file to deletion queue");
  if (auto written = change.Commit(); !written) {
    return kav::Fail(MapRocksDBError("Put", key, written.error()));
  }
  return {};
}

kav::Result<std::unique_ptr<Reader>> StorageEngine::Get(std::string_view key, int64_t start,
                                                        std::optional<int64_t> end) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  OperationMetrics metrics("get");
  return OpenRange(key, start, end, metrics);
}

kav::Result<bool> StorageEngine::CheckReadable(std::string_view key,
                                               const proto::ValueMessage& record,
                                               OperationMetrics& metrics) const {
  if (Expired(record)) {
    log::Debug("storage.Get: key has expired, returning not found", {{"key", key}});
    return false;
  }
  const int type = record.value_type();
  if (type != proto::INLINE && type != proto::RAW_FILE && type != proto::SEGMENT) {
    log::Error("storage.Get: unknown value type - corruption detected", {{"value_type", type}});
    return kav::Fail(NewCorruptionError(
        "Get", key, kav::Error("unknown value type: " + std::to_string(type))));
  }
  metrics.SetStorageType(ValueTypeName(type));
  const int64_t length = record.value_length();
  if (length < 0) {
    // No value has such a length: the window below would be empty and read as an empty value.
    log::Error("storage.Get: negative value length - corruption detected",
               {{"key", key}, {"value_length", length}});
    return kav::Fail(NewCorruptionError(
        "Get", key, kav::Error("negative value length: " + std::to_string(length))));
  }
  return true;
}

kav::Result<std::unique_ptr<Reader>> StorageEngine::OpenRange(std::string_view key, int64_t start,
                                                              std::optional<int64_t> end,
                                                              OperationMetrics& metrics) {
  // A file value is opened after its record was read, so the value may move (or go) in between.
  // When the open fails, the record is read again: a record that changed is followed, one that
  // did not means the file itself is gone.
  std::optional<std::string> failed_record;
  std::optional<kav::Error> open_error;
  proto::ValueMessage record;
  for (int attempt = 0; attempt <= kMaxRecordFollows; ++attempt) {
    auto stored = records_->ReadEncoded(key, true);
    if (!stored) {
      metrics.Count("error");
      metrics.CountError("rocksdb");
      log::Error("storage.Get: db.Get error", {{"key", key}, {"error", stored.error()}});
      return kav::Fail(MapRocksDBError("Get", key, stored.error()));
    }
    if (!*stored) {
      metrics.Count("not_found");
      log::Debug("storage.Get: not found in DB", {{"key", key}});
      return std::unique_ptr<Reader>();
    }
    if (failed_record && **stored == *failed_record) break;

    record.Clear();
    if (!record.ParseFromString(**stored)) {
      log::Error("storage.Get: failed to unmarshal proto ValueMessage - corruption detected",
                 {{"key", key}});
      return kav::Fail(
          NewCorruptionError("Get", key, kav::Error("failed to unmarshal ValueMessage")));
    }
    log::Debug("storage.Get: decoded proto ValueMessage", {{"key", key}});
    KAV_ASSIGN_OR_RETURN(const bool readable, CheckReadable(key, record, metrics));
    if (!readable) return std::unique_ptr<Reader>();
    const int64_t length = record.value_length();
    auto stream = OpenValue(key, record, RangeWindow(length, start, end));
    if (stream) {
      if (access_updater_) access_updater_->UpdateNow(key);
      metrics.Count("success");
      metrics.CountBytes(length);
      return stream;
    }
    failed_record = std::move(**stored);
    open_error = stream.error();
  }

  // The record still names a file that cannot be opened.
  const bool raw = record.value_type() == proto::RAW_FILE;
  if (raw && kav::ErrnoOf(*open_error) == ENOENT &&
      record.value_length() > config_.compact_threshold) {
    // Compaction never moves a file this large, so it is gone for good: expire the record, and
    // the caller's retry finds the key absent.
    log::Warn("storage.Get: raw file missing for large object, purging dangling key",
              {{"key", key}, {"file", record.raw_file_path()}});
    records_->PurgeDanglingRawFile(key, record.raw_file_path());
    return kav::Fail(NewIORetryableError("Get", key, *open_error));
  }
  metrics.Count("error");
  metrics.CountError(raw ? "RAW_FILE" : "SEGMENT");
  if (raw) {
    log::Error("storage.Get: failed to read file",
               {{"key", key}, {"file", record.raw_file_path()}, {"error", *open_error}});
  } else {
    log::Error("storage.Get: failed to read segment",
               {{"key", key}, {"segment", record.segment_path()}, {"error", *open_error}});
  }
  return kav::Fail(NewIORetryableError("Get", key, *open_error));
}

kav::Result<std::unique_ptr<Reader>> StorageEngine::OpenValue(std::string_view key,
                                                              proto::ValueMessage& record,
                                                              ValueWindow window) {
  if (record.value_type() == proto::INLINE || window.length == 0) {
    // An empty window needs no file; an inline value is served from the record itself.
    return std::unique_ptr<Reader>(
        std::make_unique<kav::StringReader>(std::move(*record.mutable_data()),
                                            static_cast<size_t>(window.offset),
                                            static_cast<size_t>(window.length)));
  }
  kav::Result<std::unique_ptr<FileSection>> section =
      record.value_type() == proto::RAW_FILE
          ? file_manager_->Read(record.raw_file_path(), record.value_length())
          : segment_manager_->ReadEntry(key, record.segment_path(), record.segment_offset(),
                                        record.value_length());
  if (!section) return kav::Fail(section.error());
  return WindowOf(std::move(*section), window);
}

kav::Result<void> StorageEngine::DeleteKey(std::string_view key) {
  GateTicket ticket(gate_);
  if (!ticket.Admitted()) return kav::Fail(ErrStorageClosed());
  OperationMetrics metrics("delete");
  RecordChange change(*records_, key);
  auto stored = change.Read(key);
  if (!stored) {
    metrics.Count("error");
    log::Error("storage.DeleteKey: db.Get error", {{"key", key}, {"error", stored.error()}});
    return kav::Fail(MapRocksDBError("DeleteKey", key, stored.error()));
  }
  if (!stored->Present()) {
    metrics.Count("not_found");
    return {};
  }
  // An undecodable record is deleted all the same, as a record of length 0.
  if (stored->Decoded()) metrics.SetStorageType(ValueTypeName(stored->record.value_type()));
  change.Batch().Delete(MakeMetadataKey(key));
  change.SetAccess(key, std::nullopt);
  change.Releases(key, *stored, ReleaseMode::kQueue,
                  "storage.DeleteKey: failed to add raw file to deletion queue");
  if (auto written = change.Commit(); !written) {
    metrics.Count("error");
    metrics.CountError("rocksdb");
    log::Error("storage.DeleteKey: db.Write error", {{"key", key}, {"error", written.error()}});
    return kav::Fail(MapRocksDBError("DeleteKey", key, written.error()));
  }
  metrics.Count("success");
  metrics.ObserveSize(stored->Decoded() ? stored->record.value_length() : 0);
  return {};
}

void StorageEngine::RemoveUnreferencedFile(const std::string& path) {
  if (auto removed = file_manager_->Remove(path); !removed) {
    log::Error("storage: failed to remove unreferenced raw file",
               {{"path", path}, {"error", removed.error()}});
  }
}

}  // namespace quarn::storage
