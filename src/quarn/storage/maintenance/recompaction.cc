/*
 * Rewrites segments whose entries are largely dead, copying each live entry into a fresh target
 * segment and repointing its record. A periodic scan picks segments by their delete-index counts,
 * and audits each segment once per start for deaths the index never saw. ReclaimUnderPressure
 * instead finalises open segments no writer holds and rewrites the deadest first until the
 * pressure callback turns false. SegmentRewrite gathers every move into one write batch committed
 * after all copies are synced, and only a rewrite with no failed entry removes the old segment,
 * queues its file for deletion and drops its delete index.
 */
#include "quarn/storage/maintenance/recompaction.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/maintenance/compaction_source.h"
#include "quarn/storage/maintenance/compaction_target.h"
#include "quarn/storage/maintenance/deletion.h"
#include "quarn/storage/io/disk_space.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/segment/segment_iterator.h"
#include "quarn/storage/segment/segment_manager.h"
#include "quarn/storage/meta/storage_key_locks.h"
#include "records.pb.h"

namespace quarn::storage {

namespace {

namespace log = kav::log;
using std::chrono::steady_clock;

// The reservation under which a reclaim scan finalises an open segment.
constexpr std::string_view kReclaimHolder = "recompactor-reclaim";

// The record of `key` for deciding whether an entry is live: nothing when there is none or it
// does not decode (the entry is dead either way); an error only when the database read failed.
kav::Result<std::optional<proto::ValueMessage>> LookUpRecord(MetaDB& meta, const std::string& key) {
  // A failed database read is the only error; a missing or undecodable record yields nullopt,
  // which callers treat as a dead entry.
  KAV_ASSIGN_OR_RETURN(std::optional<std::string> stored, meta.Get(MakeMetadataKey(key)));
  if (!stored) return std::nullopt;
  proto::ValueMessage record;
  if (!record.ParseFromString(*stored)) return std::nullopt;
  return record;
}

// Copies the live entries of one old segment into the segments it reserves, and gathers the
// record moves into one batch.
class SegmentRewrite {
 public:
  // `old_path` is held by reference, so the caller's string must outlive the rewrite;
  // RecompactSegment passes the segment's own path for this reason.
  SegmentRewrite(SegmentManager& segments, MetaDB& meta, DiskSpace* space, KeyLocks* key_locks,
                 const std::string& old_path, int old_fd)
      : fs_(segments.Fs()),
        meta_(meta),
        space_(space),
        key_locks_(key_locks),
        old_path_(old_path),
        old_fd_(old_fd),
        target_(segments, "recompactor-" + old_path) {}
  SegmentRewrite(const SegmentRewrite&) = delete;
  SegmentRewrite& operator=(const SegmentRewrite&) = delete;

  kav::Result<void> AcquireTarget() { return target_.Acquire(); }

  // Whether `record` still points at the entry at `offset` of the old segment.
  bool Live(const proto::ValueMessage& record, int64_t offset) const {
    // Offset matters as well as path: a key rewritten into the same segment leaves its older entry
    // dead there.
    return record.value_type() == proto::SEGMENT && record.segment_path() == old_path_ &&
           record.segment_offset() == offset;
  }

  // Copies the entry's value into the target and adds the conditional move of `record` to the
  // batch.
  kav::Result<void> Copy(const kav::Context& ctx, const EntryInfo& entry,
                         proto::ValueMessage record) {
    // The claim and MakeRoom both count the header, since the copy writes a full entry; a refused
    // claim fails only this entry, and the loop goes on to the next.
    if (space_ != nullptr && !space_->Claim(entry.value_length + entry.header_size)) {
      return kav::Fail(ErrReserveReached());
    }
    KAV_RETURN_IF_ERROR(target_.MakeRoom(ctx, entry.value_length + entry.header_size));
    // Reads only the value bytes, skipping the old header; WriteEntry writes a new header for
    // them.
    FileRangeReader section(fs_, old_fd_, entry.offset + entry.header_size,
                            entry.value_length);
    proto::ValueMessage fresh;
    fresh.set_value_type(proto::SEGMENT);
    fresh.set_value_length(entry.value_length);
    fresh.set_checksum(entry.checksum);  // travels from the old header to the new one unchanged
    kav::Result<int64_t> offset = target_.Current().WriteEntry(entry.key, section, fresh);
    if (!offset) return kav::Fail(kav::Wrap(offset.error(), "failed to write entry"));

    record.set_segment_path(target_.Current().Path());
    record.set_segment_offset(*offset);
    // The operand carries the old path and offset beside the new record, so the merge can tell
    // whether the record still names the copied entry.
    kav::Result<std::string> move = MakeSegmentMoveOperand(old_path_, entry.offset, record);
    if (!move) return kav::Fail(kav::Wrap(move.error(), "failed to marshal metadata"));
    moves_.push_back({entry.key, entry.offset, target_.Current().Path(), entry.value_length,
                      std::move(*move)});
    ++copied_entries_;
    copied_bytes_ += entry.value_length;
    return {};
  }

  // Syncs the targets and writes the moves. Under the keys' stripes (when given), each record is
  // read again: a copy whose record moved on after it was made is counted as a dead entry of its
  // new segment in the same batch, so that no dead entry goes uncounted.
  kav::Result<void> Commit() {
    // With nothing copied there is nothing to sync or commit, and the target is not kept.
    if (moves_.empty()) return {};
    KAV_RETURN_IF_ERROR(target_.Sync());
    std::vector<std::string> keys;
    keys.reserve(moves_.size());
    for (const Move& m : moves_) keys.push_back(m.key);
    // Holding every key's stripe across the re-reads and the write keeps a put from moving a
    // record between its check here and the batch.
    std::vector<std::unique_lock<std::mutex>> held;
    if (key_locks_ != nullptr) held = key_locks_->LockAll(keys);
    rocksdb::WriteBatch batch;
    for (const Move& m : moves_) {
      kav::Result<std::optional<proto::ValueMessage>> record = LookUpRecord(meta_, m.key);
      // A record gone or moved on since the copy makes the copy dead on arrival, so it counts as
      // one dead entry of `length` bytes in the target's delete index instead of a move. A failed
      // read falls through to the move operand.
      if (record && (!*record || !Live(**record, m.from_offset))) {
        batch.Merge(MakeDeleteIndexKey(m.to_path), MakeDeleteIndexOperand(1, m.length));
        continue;
      }
      batch.Merge(MakeMetadataKey(m.key), m.operand);
    }
    if (auto written = meta_.Write(batch); !written) {
      log::Error("recompactor: failed to commit metadata",
                 {{"error", written.error()},
                  {"oldSegment", old_path_},
                  {"newSegment", target_.Current().Path()}});
      return kav::Fail(kav::Wrap(written.error(), "failed to commit metadata updates"));
    }
    // Only after the batch is written; otherwise the target's copies are given back when the
    // rewrite ends.
    target_.Keep();
    return {};
  }

  const std::string& TargetPath() const { return target_.Current().Path(); }
  int64_t CopiedEntries() const { return copied_entries_; }
  int64_t CopiedBytes() const { return copied_bytes_; }

 private:
  FileSystem& fs_;
  // A copied entry whose record is moved at the commit, if it still names the old entry then.
  struct Move {
    std::string key;
    int64_t from_offset = 0;
    std::string to_path;
    int64_t length = 0;
    std::string operand;
  };

  MetaDB& meta_;
  DiskSpace* const space_;
  KeyLocks* const key_locks_;
  const std::string& old_path_;
  const int old_fd_;
  // "recompactor-<old path>": released when the rewrite ends, its copies given back unless the
  // moves were committed.
  CompactionTarget target_;
  std::vector<Move> moves_;
  int64_t copied_entries_ = 0;
  int64_t copied_bytes_ = 0;
};


}  // namespace

// Accepts only names of the form segment_<digits>.seg and parses the digits as nanoseconds; for
// example, "segment_12.seg" gives 1 and then 1*10+2 = 12.
std::optional<int64_t> SegmentNameNanos(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  constexpr std::string_view kPrefix = "segment_";
  constexpr std::string_view kSuffix = ".seg";
  // The strict `<=` rejects "segment_.seg", which has no digits.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  int64_t nanos = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses any digit that would take nanos*10+digit past INT64_MAX instead of wrapping.
    if (nanos > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    nanos = nanos * 10 + (c - '0');
  }
  return nanos;
}

SegmentRecompactor::SegmentRecompactor(SegmentManager& segments, MetaDB& meta,
                                       DeletionQueue& deletions, double frag_threshold,
                                       std::chrono::nanoseconds min_segment_age, int min_segments,
                                       kav::Clock& clock, DiskSpace* space, KeyLocks* key_locks)
    : segments_(segments),
      meta_(meta),
      deletions_(deletions),
      frag_threshold_(frag_threshold),
      min_segment_age_(min_segment_age),
      min_segments_(min_segments),
      clock_(clock),
      space_(space),
      key_locks_(key_locks) {}

std::unique_ptr<SegmentRecompactor> NewSegmentRecompactor(SegmentManager& segments, MetaDB& meta,
                                                          DeletionQueue& deletions,
                                                          double frag_threshold,
                                                          std::chrono::nanoseconds min_segment_age,
                                                          int min_segments, kav::Clock& clock,
                                                          DiskSpace* space, KeyLocks* key_locks) {
  return std::make_unique<SegmentRecompactor>(segments, meta, deletions, frag_threshold,
                                              min_segment_age, min_segments, clock, space,
                                              key_locks);
}

kav::Result<void> SegmentRecompactor::RecompactFragmentedSegments(const kav::Context& ctx) {
  const auto start = steady_clock::now();
  common::CacheMetrics& metrics = common::Metrics();
  log::Info("recompactor: starting segment recompaction scan", {{"threshold", frag_threshold_}});
  metrics.recompaction_runs.Increment();
  // The destructor records the duration on every return path, including the early returns and
  // cancellation.
  struct ObserveOnExit {
    steady_clock::time_point start;
    ~ObserveOnExit() {
      common::ObserveMs(common::Metrics().recompaction_duration, steady_clock::now() - start);
    }
  } observe{start};

  const std::vector<std::shared_ptr<Segment>> all = segments_.GetSegments();
  if (all.empty()) return {};
  // With fewer than min_segments_ segments the scan rewrites nothing at all.
  if (static_cast<int64_t>(all.size()) < min_segments_) {
    log::Debug("recompactor: too few segments to safely recompact",
               {{"segmentCount", all.size()}, {"minRequired", min_segments_}});
    return {};
  }
  const std::vector<std::shared_ptr<Segment>> open = segments_.GetOpenSegments();

  int64_t rewritten = 0;
  for (const std::shared_ptr<Segment>& segment : all) {
    if (std::optional<std::string> reason = Ineligible(segment, open)) {
      log::Debug("recompactor: skipping segment",
                 {{"segment", segment->Path()}, {"reason", *reason}});
      continue;
    }
    if (ctx.Done()) {
      log::Info("recompactor: interrupted by cancellation");
      return kav::Fail(*ctx.Err());
    }
    kav::Result<DeleteIndexStats> stats = ReadDeleteIndex(segment->Path());
    if (!stats) {
      log::Error("recompactor: failed to get delete index stats",
                 {{"error", stats.error()}, {"segment", segment->Path()}});
      continue;
    }
    // The delete index can only trigger a rewrite when it has counted at least one deleted entry.
    bool rewrite = stats->deleted_entries > 0 &&
                   segments_.IsSegmentFragmented(segment->Path(), stats->deleted_bytes,
                                                 frag_threshold_);
    // The insert into audited_ succeeds only the first time for a path, so each segment is audited
    // at most once for the life of this recompactor.
    if (!rewrite && audited_.insert(segment->Path()).second) {
      // Entries also die uncounted: a crash between a copy and its commit, the database's
      // time-to-live dropping a record. So each segment is audited once per start.
      kav::Result<SegmentAudit> audit = Audit(ctx, segment->Path());
      if (audit) {
        // A segment with no live entry is rewritten whatever its fragmentation, so that it goes
        // away entirely.
        rewrite = audit->live_entries == 0 ||
                  segments_.IsSegmentFragmented(segment->Path(), audit->dead_bytes,
                                                frag_threshold_);
        if (rewrite) {
          log::Info("recompactor: audit found dead entries",
                    {{"segment", segment->Path()},
                     {"deadBytes", audit->dead_bytes},
                     {"liveEntries", audit->live_entries}});
        }
      } else if (kav::Is(audit.error(), kav::ErrCanceled())) {
        // Cancellation ends the whole scan, while any other audit failure only skips the audit for
        // this segment.
        return kav::Fail(audit.error());
      } else {
        log::Warn("recompactor: audit failed",
                  {{"segment", segment->Path()}, {"error", audit.error()}});
      }
    }
    if (!rewrite) continue;
    log::Info("recompactor: found fragmented segment",
              {{"segment", segment->Path()},
               {"deletedEntries", stats->deleted_entries},
               {"deletedBytes", stats->deleted_bytes},
               {"fragmentation",
                segments_.GetFragmentationRatio(segment->Path(), stats->deleted_bytes)}});
    if (kav::Result<void> done = RecompactSegment(ctx, segment); !done) {
      // Only cancellation stops the scan; any other failure leaves that segment in place and the
      // scan moves to the next one.
      if (kav::Is(done.error(), kav::ErrCanceled())) return done;
      log::Error("recompactor: failed to recompact segment",
                 {{"error", done.error()}, {"segment", segment->Path()}});
      continue;
    }
    metrics.recompaction_segments.Increment();
    ++rewritten;
  }
  if (rewritten > 0)
    log::Info("recompactor: finished segment recompaction", {{"count", rewritten}});
  return {};
}

std::optional<std::string> SegmentRecompactor::Ineligible(
    const std::shared_ptr<Segment>& segment,
    const std::vector<std::shared_ptr<Segment>>& open) const {
  // Segments written to now, or with an open file handle, are skipped, as are any too young by the
  // time encoded in their names.
  if (std::find(open.begin(), open.end(), segment) != open.end()) return "is an open segment";
  if (segment->HasOpenFile()) return "has open file handle";
  const std::optional<int64_t> nanos = SegmentNameNanos(segment->Path());
  if (!nanos) {
    log::Debug("recompactor: cannot parse timestamp, skipping for safety",
               {{"segment", segment->Path()}});
    return "cannot parse timestamp";
  }
  // The age is the clock's time since epoch minus the name's nanoseconds; an age equal to
  // min_segment_age_ still counts as too young.
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(
      clock_.Now().time_since_epoch() - std::chrono::nanoseconds(*nanos));
  if (age <= min_segment_age_) {
    return fmt::format("too young (age: {}, required: {})", kav::FormatDuration(age),
                       kav::FormatDuration(min_segment_age_));
  }
  return std::nullopt;
}

kav::Result<DeleteIndexStats> SegmentRecompactor::ReadDeleteIndex(const std::string& path) {
  KAV_ASSIGN_OR_RETURN(std::optional<std::string> stored, meta_.Get(MakeDeleteIndexKey(path)));
  // A missing or empty value means nothing was counted dead, so zeroed stats are returned rather
  // than an error.
  if (!stored || stored->empty()) return DeleteIndexStats{};
  proto::DeleteIndexEntry entry;
  if (!entry.ParseFromString(*stored)) {
    return kav::Fail("proto: cannot parse invalid wire-format data");
  }
  return DeleteIndexStats{entry.deleted_entries(), entry.deleted_bytes()};
}

kav::Result<void> SegmentRecompactor::RecompactSegment(const kav::Context& ctx,
                                                       const std::shared_ptr<Segment>& old) {
  const std::string& path = old->Path();
  log::Info("recompactor: starting segment recompaction", {{"segment", path}});
  // The file is opened before anything else, so a vanished file can be told apart by its ENOENT.
  kav::Result<UniqueFd> file = segments_.Fs().Open(path, O_RDONLY);
  if (!file) {
    if (kav::ErrnoOf(file.error()) == ENOENT) {
      // Its deletion was queued before a restart brought it back into the manager: nothing names
      // it, so there is nothing to copy.
      ForgetMissingSegment(path);
      return {};
    }
    return kav::Fail(kav::Wrap(file.error(), fmt::format("failed to open segment {}", path)));
  }
  SegmentRewrite rewrite(segments_, meta_, space_, key_locks_, path, file->Get());
  // The target is acquired before iterating, so a failure to get one leaves the old segment
  // untouched.
  KAV_RETURN_IF_ERROR(rewrite.AcquireTarget());
  kav::Result<SegmentIterator> entries = SegmentIterator::NewIterator(segments_.Fs(), file->Get());
  if (!entries) return kav::Fail(kav::Wrap(entries.error(), "failed to create segment iterator"));

  common::CacheMetrics& metrics = common::Metrics();
  // Failures are recorded and the loop goes on, so every settled entry still moves at the commit
  // below.
  std::optional<kav::Error> failure;  // the segment stays when any entry could not be settled
  for (;;) {
    if (ctx.Done()) return kav::Fail(*ctx.Err());
    // A read error other than end of data stops the loop, since the positions after it cannot be
    // trusted.
    kav::Result<EntryInfo> entry = entries->Next();
    if (!entry) {
      if (!kav::Is(entry.error(), ErrEndOfData())) {
        log::Error("recompactor: failed to read entry",
                   {{"error", entry.error()}, {"offset", entries->CurrentPosition()}});
        failure = entry.error();
      }
      break;
    }
    kav::Result<std::optional<proto::ValueMessage>> record = LookUpRecord(meta_, entry->key);
    if (!record) {
      failure = record.error();
      continue;
    }
    // Entries whose record is gone or names another place are dead and are neither copied nor
    // counted here.
    if (!*record || !rewrite.Live(**record, entry->offset)) continue;
    if (kav::Result<void> copied = rewrite.Copy(ctx, *entry, std::move(**record)); !copied) {
      log::Error("recompactor: failed to copy entry",
                 {{"error", copied.error()}, {"key", entry->key}});
      failure = copied.error();
      continue;
    }
    metrics.recompaction_entries_copied.Increment();
    metrics.recompaction_bytes_copied.Increment(static_cast<double>(entry->value_length));
  }
  if (rewrite.CopiedEntries() == 0) {
    log::Info("recompactor: no live entries found", {{"segment", path}});
  }
  // On cancellation nothing is committed, and the target gives its copies back when `rewrite` goes
  // out of scope.
  if (ctx.Done()) return kav::Fail(*ctx.Err());
  KAV_RETURN_IF_ERROR(rewrite.Commit());
  // The moves committed above stand; the old segment keeps serving the entries not moved.
  if (failure) return kav::Fail(*failure);

  // Removal from the manager, queueing the file for deletion and dropping its delete index each
  // log failures but do not fail the rewrite, which is already committed.
  if (!segments_.RemoveSegment(path)) {
    log::Warn("recompactor: segment already removed from manager", {{"path", path}});
  }
  if (auto queued = deletions_.Add(path); !queued) {
    log::Error("recompactor: failed to queue old segment for deletion",
               {{"error", queued.error()}, {"path", path}});
  }
  if (auto removed = meta_.Delete(MakeDeleteIndexKey(path)); !removed) {
    log::Error("recompactor: failed to remove delete index",
               {{"error", removed.error()}, {"segment", path}});
  }
  // Freed bytes are the old file's size minus the value bytes copied; for example, a 10 MiB
  // segment with 3 MiB copied adds 7 MiB.
  if (kav::Result<int64_t> size = segments_.Fs().Size(file->Get()); size && *size > rewrite.CopiedBytes()) {
    metrics.recompaction_bytes_freed.Increment(static_cast<double>(*size - rewrite.CopiedBytes()));
  }
  log::Info("recompactor: successfully recompacted segment",
            {{"oldSegment", path},
             {"newSegment", rewrite.TargetPath()},
             {"copiedEntries", rewrite.CopiedEntries()},
             {"copiedBytes", rewrite.CopiedBytes()}});
  return {};
}

kav::Result<void> SegmentRecompactor::ReclaimUnderPressure(
    const kav::Context& ctx, const std::function<bool()>& under_pressure) {
  // Returns at once when not under pressure, sparing the scan of every delete index.
  if (!under_pressure()) return {};
  const std::vector<std::shared_ptr<Segment>> open = segments_.GetOpenSegments();
  struct Candidate {
    std::shared_ptr<Segment> segment;
    double dead_share = 0;
  };
  std::vector<Candidate> candidates;
  for (const std::shared_ptr<Segment>& segment : segments_.GetSegments()) {
    kav::Result<DeleteIndexStats> stats = ReadDeleteIndex(segment->Path());
    // Only segments with at least one counted deletion become candidates; age and min_segments_ do
    // not apply here.
    if (!stats || stats->deleted_entries == 0) continue;
    const bool is_open =
        std::find(open.begin(), open.end(), segment) != open.end() || segment->HasOpenFile();
    // An open segment no writer holds may be closed early, so that its dead bytes can go too.
    // Taking it first keeps every writer out: one that holds it may have written entries that
    // its batch is still to point records at, and those must not be rewritten away.
    if (is_open) {
      if (!segment->TryReserve(kReclaimHolder)) continue;
      // The holder is released whether or not finalising succeeded, so the segment stays open to
      // writers after a failed attempt.
      const bool finalised = segments_.FinalizeSegment(segment).has_value();
      (void)segment->Release(kReclaimHolder);
      if (!finalised) continue;
    }
    candidates.push_back(
        {segment, segments_.GetFragmentationRatio(segment->Path(), stats->deleted_bytes)});
  }
  // Deadest first, so the first rewrites free the most; for example, shares of 0.7, 0.2 and 0.5
  // run in the order 0.7, 0.5, 0.2.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.dead_share > b.dead_share; });
  for (const Candidate& c : candidates) {
    if (ctx.Done()) return kav::Fail(*ctx.Err());
    // Pressure is checked again before each rewrite, so the loop stops as soon as enough room has
    // been made.
    if (!under_pressure()) break;
    if (kav::Result<void> done = RecompactSegment(ctx, c.segment); !done) {
      if (kav::Is(done.error(), kav::ErrCanceled())) return done;
      log::Error("recompactor: failed to recompact segment",
                 {{"error", done.error()}, {"segment", c.segment->Path()}});
      continue;
    }
    common::Metrics().recompaction_segments.Increment();
  }
  return {};
}

kav::Result<SegmentRecompactor::SegmentAudit> SegmentRecompactor::Audit(const kav::Context& ctx,
                                                                       const std::string& path) {
  KAV_ASSIGN_OR_RETURN(UniqueFd file, segments_.Fs().Open(path, O_RDONLY));
  KAV_ASSIGN_OR_RETURN(SegmentIterator entries,
                       SegmentIterator::NewIterator(segments_.Fs(), file.Get()));
  SegmentAudit audit;
  for (;;) {
    // Cancellation is reported as ErrCanceled, which the scan passes on instead of logging it as a
    // failed audit.
    if (ctx.Done()) return kav::Fail(kav::ErrCanceled());
    kav::Result<EntryInfo> entry = entries.Next();
    if (!entry) {
      if (kav::Is(entry.error(), ErrEndOfData())) return audit;
      return kav::Fail(entry.error());
    }
    KAV_ASSIGN_OR_RETURN(std::optional<proto::ValueMessage> record, LookUpRecord(meta_, entry->key));
    // The same test as SegmentRewrite::Live: the record must name this path and this offset for
    // the entry to be live.
    if (record && record->value_type() == proto::SEGMENT && record->segment_path() == path &&
        record->segment_offset() == entry->offset) {
      ++audit.live_entries;
    } else {
      // Only value bytes are added, matching what IsSegmentFragmented is given from the delete
      // index.
      audit.dead_bytes += entry->value_length;
    }
  }
}

// Nothing is queued for deletion because there is no file left; dropping the delete index keeps
// stale counts from lingering.
void SegmentRecompactor::ForgetMissingSegment(const std::string& path) {
  log::Warn("recompactor: segment file is gone, forgetting it", {{"segment", path}});
  segments_.RemoveSegment(path);
  if (auto removed = meta_.Delete(MakeDeleteIndexKey(path)); !removed) {
    log::Error("recompactor: failed to remove delete index",
               {{"error", removed.error()}, {"segment", path}});
  }
}

}  // namespace quarn::storage
