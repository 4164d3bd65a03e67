/*
 * Keeps the set of segment files in a directory, and hands out segments that are writable and
 * reserved for one caller. segments_ lists every segment, seg_map_ indexes them by path, and
 * open_segments_ holds those still taking writes. All three are guarded by mu_, a reader-writer
 * lock. Construction goes through NewManager, which creates the directory and calls Load before
 * returning the manager. Reads look up a segment under the shared lock and then call into the
 * segment after releasing it. FinalizeSegment and RemoveSegment drop segments from the lists.
 */
#include "quarn/storage/segment/segment_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::storage {
namespace {

// Removes `segment` from `list` by identity; the last element moves into its place.
void SwapRemove(std::vector<std::shared_ptr<Segment>>& list, const Segment* segment) {
  // Finds a segment by pointer identity. Absence is not an error.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.get() == segment; });
  if (it == list.end()) return;
  *it = std::move(list.back());
  list.pop_back();
}

// Uses wall-clock time because the value becomes part of file names, which must keep ordering
// across restarts.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

kav::Result<std::unique_ptr<SegmentManager>> SegmentManager::NewManager(
    const std::string& data_dir, int64_t segment_size, std::shared_ptr<FdCache> fd_cache,
    FileSystem& fs) {
  std::string segments_path = (std::filesystem::path(data_dir) / "segments").string();
  kav::log::Info("creating segment manager", {{"segmentsPath", segments_path}});
  // Checked before any directory work, so a missing cache creates nothing on disk.
  if (!fd_cache) return kav::Fail("failed to create segment manager: no descriptor cache");
  if (kav::Result<void> made = fs.CreateDirectories(segments_path); !made) {
    kav::log::Error("failed to create segment directory",
                    {{"error", made.error()}, {"path", segments_path}});
    return kav::Fail(WrapError("failed to create segment directory", segments_path, made.error()));
  }
  std::unique_ptr<SegmentManager> manager(
      new SegmentManager(std::move(segments_path), segment_size, std::move(fd_cache), fs));
  // If loading fails, the new manager is destroyed and only the error is returned.
  if (kav::Result<void> loaded = manager->Load(); !loaded) {
    kav::log::Error("failed to load segments",
                    {{"error", loaded.error()}, {"path", manager->segments_path_}});
    return kav::Fail(loaded.error());
  }
  kav::log::Info("segment manager created");
  return manager;
}

SegmentManager::SegmentManager(std::string segments_path, int64_t segment_size,
                               std::shared_ptr<FdCache> fd_cache, FileSystem& fs)
    : segments_path_(std::move(segments_path)),
      segment_size_(segment_size),
      fd_cache_(std::move(fd_cache)),
      fs_(fs) {}

SegmentManager::~SegmentManager() = default;

// The caller must hold mu_ exclusively. The map key is the segment's own Path(), and RemoveSegment
// and GetSegmentByPath look segments up by that same key.
void SegmentManager::AddLocked(const std::shared_ptr<Segment>& segment) {
  segments_.push_back(segment);
  seg_map_[segment->Path()] = segment;
}

kav::Result<std::shared_ptr<Segment>> SegmentManager::AcquireOpenSegmentWithReservation(
    std::string_view caller_id, int64_t needed) {
  // An empty id could not be told apart in reservation checks.
  if (caller_id.empty()) return kav::Fail("callerID cannot be empty");
  std::unique_lock lock(mu_);
  // After Close, no segment is reserved or created.
  if (closed_) return kav::Fail("segment manager closed");
  for (const std::shared_ptr<Segment>& segment : open_segments_) {
    // Refused: a segment without a file, one held by another caller, and one whose lock is busy.
    // Waiting for that lock here would hold the manager's lock, which every read of a segment
    // value needs, for as long as another writer's copy of a value (up to the compaction
    // threshold) takes.
    if (segment->Remaining() >= needed && segment->TryReserve(caller_id)) return segment;
  }
  // Runs while this call still holds the exclusive lock, so two callers cannot both create a file
  // for the same gap.
  return CreateSegmentLocked(caller_id);
}

kav::Result<std::shared_ptr<Segment>> SegmentManager::CreateSegmentLocked(
    std::string_view caller_id) {
  // Names increase strictly, also when the clock stands still or steps back, and creation is
  // exclusive: an existing file is never reused or overwritten.
  constexpr int kNameAttempts = 16;
  // Leaves room for last_name_nanos_ + 1 plus up to 16 increments without overflowing int64_t.
  if (last_name_nanos_ > std::numeric_limits<int64_t>::max() - kNameAttempts) {
    // A name read from the directory left no greater one to take (and no room to count past it).
    return kav::Fail(WrapError("failed to create segment file", segments_path_,
                               kav::Error(fmt::format("no segment name after segment_{}.seg",
                                                      last_name_nanos_))));
  }
  // Example: if now is 1000 and the last name used 1500, this tries segment_1501.seg, then 1502,
  // and so on.
  int64_t nanos = std::max(NowNanos(), last_name_nanos_ + 1);
  std::string path;
  kav::Result<UniqueFd> file = kav::Fail("no attempt");
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++nanos) {
    path = (std::filesystem::path(segments_path_) / fmt::format("segment_{}.seg", nanos)).string();
    file = fs_.Open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    // Only a name clash is retried. Any other open error ends the loop at once.
    if (file || kav::ErrnoOf(file.error()) != EEXIST) break;
  }
  // Recorded even on failure, so the next creation starts past every name this call tried.
  last_name_nanos_ = nanos;
  kav::log::Info("creating new segment with reservation", {{"path", path}, {"caller", caller_id}});
  if (!file) return kav::Fail(WrapError("failed to create segment file", path, file.error()));

  // Closes and deletes the new file, so a failed creation leaves no file that Load would later
  // find.
  auto discard = [&](const char* what, kav::Error cause) -> kav::Result<std::shared_ptr<Segment>> {
    (void)file->Close();
    (void)fs_.Remove(path);
    return kav::Fail(WrapError(what, path, cause));
  };
  // Extends the file to full size filled with zeros. The first header that is never written then
  // reads as all zeros, and the iterator stops there.
  if (kav::Result<void> extended = fs_.Truncate(file->Get(), segment_size_); !extended) {
    return discard("truncate segment file", extended.error());
  }
  // Syncing the directory makes the new file's directory entry durable before the segment is
  // handed out.
  if (kav::Result<void> synced = fs_.SyncDirectory(segments_path_); !synced) {
    return discard("sync segment directory", synced.error());
  }
  std::shared_ptr<Segment> segment =
      Segment::NewSegmentWithReservation(path, 0, 0, 0, segment_size_, std::string(caller_id));
  segment->SetOpenFile(std::move(*file), fs_);
  AddLocked(segment);
  open_segments_.push_back(segment);
  return segment;
}

kav::Result<void> SegmentManager::FinalizeSegment(const std::shared_ptr<Segment>& segment) {
  const auto start = std::chrono::steady_clock::now();
  common::CacheMetrics& metrics = common::Metrics();
  kav::log::Info("finalizing segment", {{"path", segment->Path()}});
  // On failure the segment stays in open_segments_, where later calls can still find it.
  if (kav::Result<void> done = segment->Finalize(); !done) {
    metrics.storage_operations.WithLabelValues("finalize", "segment", "error").Increment();
    return done;
  }
  {
    std::unique_lock lock(mu_);
    // Taken only after Finalize returns, so the manager's lock is not held during the segment's
    // own file work.
    SwapRemove(open_segments_, segment.get());
  }
  kav::log::Info("finished finalizing segment", {{"path", segment->Path()}});
  metrics.storage_operations.WithLabelValues("finalize", "segment", "success").Increment();
  common::ObserveMs(metrics.storage_operation_duration.WithLabelValues("finalize", "segment"),
                    std::chrono::steady_clock::now() - start);
  return {};
}

std::shared_ptr<Segment> SegmentManager::RemoveSegment(const std::string& path) {
  std::shared_ptr<Segment> segment;
  {
    std::unique_lock lock(mu_);
    // An unknown path changes nothing and leads to a null result. The cache entry is still
    // dropped.
    if (auto it = seg_map_.find(path); it != seg_map_.end()) {
      segment = std::move(it->second);
      seg_map_.erase(it);
      SwapRemove(segments_, segment.get());
      SwapRemove(open_segments_, segment.get());
    }
  }
  // Readers that still hold the descriptor keep it until they let go.
  fd_cache_->Remove(path);
  if (segment) kav::log::Debug("segment removed from manager", {{"path", path}});
  return segment;
}

kav::Result<std::unique_ptr<FileSection>> SegmentManager::ReadEntry(std::string_view key,
                                                                    const std::string& path,
                                                                    int64_t offset,
                                                                    int64_t length) const {
  // Rejects an empty path, a negative offset and a length of zero or less before any lookup.
  if (path.empty() || offset < 0 || length <= 0) {
    return kav::Fail(fmt::format("invalid segment path, offset or length: path={}, offset={}, length={}",
                                 path, offset, length));
  }
  std::shared_ptr<Segment> segment = GetSegmentByPath(path);
  if (!segment) return kav::Fail(fmt::format("segment not found: {}", path));
  // The manager's lock is already released, so a slow read blocks neither writers nor other
  // lookups.
  return segment->ReadEntry(key, offset, length, *fd_cache_, fs_);
}

std::vector<std::shared_ptr<Segment>> SegmentManager::GetSegments() const {
  std::shared_lock lock(mu_);
  // Returns a copy of the list, so callers can iterate it without holding mu_.
  return segments_;
}

std::vector<std::shared_ptr<Segment>> SegmentManager::GetOpenSegments() const {
  std::shared_lock lock(mu_);
  return open_segments_;
}

size_t SegmentManager::GetSegmentCount() const {
  std::shared_lock lock(mu_);
  return segments_.size();
}

std::shared_ptr<Segment> SegmentManager::GetSegmentByPath(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = seg_map_.find(path);
  return it == seg_map_.end() ? nullptr : it->second;
}

double SegmentManager::GetFragmentationRatio(const std::string& path, int64_t deleted_bytes) const {
  // The manager's lock is released before the segment's size is read (lock order).
  std::shared_ptr<Segment> segment = GetSegmentByPath(path);
  // An unknown segment or one of size zero reports 0 rather than dividing. Example: 25 deleted
  // bytes out of 100 give 0.25.
  if (!segment) return 0;
  const int64_t size = segment->GetSize();
  if (size == 0) return 0;
  return static_cast<double>(deleted_bytes) / static_cast<double>(size);
}

bool SegmentManager::IsSegmentFragmented(const std::string& path, int64_t deleted_bytes,
                                         double threshold) const {
  // The comparison is strict, so a ratio of 0.25 with a threshold of 0.25 is not fragmented.
  return GetFragmentationRatio(path, deleted_bytes) > threshold;
}

void SegmentManager::RegisterSegment(const std::string& path, uint32_t num_entries,
                                     int64_t data_bytes) {
  std::unique_lock lock(mu_);
  // A path that is already registered is ignored, and the existing segment keeps its counts.
  if (seg_map_.contains(path)) return;
  // Registered as closed, with its size equal to its data bytes, and not added to open_segments_.
  AddLocked(Segment::NewSegment(path, num_entries, data_bytes, data_bytes, segment_size_));
}

kav::Result<void> SegmentManager::ReleaseAllSegments(std::string_view caller_id) {
  if (caller_id.empty()) return kav::Fail("callerID cannot be empty");
  std::shared_lock lock(mu_);
  // Holding the shared lock keeps the open list stable during the loop. The first failure ends it,
  // and later segments keep their reservations.
  for (const std::shared_ptr<Segment>& segment : open_segments_) {
    KAV_RETURN_IF_ERROR(segment->Release(caller_id));
  }
  return {};
}

void SegmentManager::Close() {
  std::unique_lock lock(mu_);
  // A second call does nothing.
  if (closed_) return;
  closed_ = true;
  kav::log::Info("closing segment manager");
  for (const std::shared_ptr<Segment>& segment : segments_) {
    // One failed close is logged and does not stop the others.
    if (kav::Result<void> closed = segment->CloseFile(); !closed) {
      kav::log::Error("failed to close segment", {{"error", closed.error()}, {"path", segment->Path()}});
    }
  }
  kav::log::Info("segment manager closed");
}

int64_t SegmentManager::DataBytes() const {
  std::shared_lock lock(mu_);
  int64_t total = 0;
  // GetSize reads an atomic without the segment's lock, so the lock order holds.
  for (const std::shared_ptr<Segment>& segment : segments_) total += segment->GetSize();
  return total;
}

int64_t SegmentManager::DiskUsage() const {
  std::lock_guard lock(usage_mu_);
  const auto now = std::chrono::steady_clock::now();
  // A negative cached value, or one older than kUsagePeriod, triggers a fresh directory scan.
  // Otherwise the cached total is returned, so frequent callers share one scan.
  if (usage_ >= 0 && now - usage_at_ < kUsagePeriod) return usage_;
  usage_ = DirectoryDiskBytes(fs_, segments_path_);
  usage_at_ = now;
  return usage_;
}

void SegmentManager::PublishGauges() const {
  // Computed before the counts are read, and each read takes the shared lock on its own, so the
  // two gauges may reflect slightly different moments.
  const int64_t total = DataBytes();
  common::CacheMetrics& metrics = common::Metrics();
  metrics.segment_count.Set(static_cast<double>(GetSegmentCount()));
  metrics.segment_size.Set(static_cast<double>(total));
}

}  // namespace quarn::storage
