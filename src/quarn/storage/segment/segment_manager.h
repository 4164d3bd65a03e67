// Owns every segment file of one node: the directory <data dir>/segments, the in-memory Segment of
// each file, the segments still open for writing, and the reservations through which writers
// (the compactor and recompactor) take an open segment for themselves.
//
// NewManager loads every "*.seg" file: a file with a valid footer is finalised; any other is open
// and is validated (its torn or corrupt tail cut); all open segments but the newest are then
// finalised, so at most one survives a start as open. New segment files are named
// "segment_<nanoseconds>.seg", strictly increasing, created exclusively, extended to the segment
// size at once, and their directory is synced.
//
// Thread-safe. The manager's reader-writer lock guards the three collections; lock order: the
// manager's lock before a segment's lock, never the reverse. Acquisition is serialised, so two
// callers never receive the same segment at once. Segments are shared (std::shared_ptr) between the
// manager and the writers that hold them. The manager starts no thread. After Close the open
// files are closed (not finalised) and no segment can be acquired; streams already open keep
// working, since they read through the descriptor cache.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/files_section.h"
#include "quarn/storage/segment/segment.h"

namespace quarn::storage {

class SegmentManager {
 public:
  // The file system every segment file goes through.
  FileSystem& Fs() const { return fs_; }

  // Creates <data_dir>/segments when missing and loads what it holds. Any failure to list, open,
  // measure, validate or finalise a file fails the whole load: the node does not start on a
  // segment directory it cannot read (a corrupt tail is not such a failure; it is cut).
  static kav::Result<std::unique_ptr<SegmentManager>> NewManager(const std::string& data_dir,
                                                                 int64_t segment_size,
                                                                 std::shared_ptr<FdCache> fd_cache,
                                                                 FileSystem& fs = SystemFileSystem());

  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;
  ~SegmentManager();

  // An open segment with at least `needed` bytes of room, reserved for `caller_id` (it may be one
  // the caller already holds); a new segment when none qualifies, even when `needed` exceeds the
  // segment size. Never waits for a segment's lock: one that is busy (its writer appending) counts
  // as taken, so reads through the manager never stall behind another writer's copy.
  kav::Result<std::shared_ptr<Segment>> AcquireOpenSegmentWithReservation(
      std::string_view caller_id, int64_t needed);

  // Finalises the segment and takes it off the open list; on failure it stays open and listed.
  kav::Result<void> FinalizeSegment(const std::shared_ptr<Segment>& segment);

  // Forgets the segment (and tells the descriptor cache to stop sharing its descriptor); the file
  // is neither closed nor deleted here. Returns the segment, or nullptr for an unknown path.
  std::shared_ptr<Segment> RemoveSegment(const std::string& path);

  // The value of the entry at `offset` of a known segment; see Segment::ReadEntry.
  kav::Result<std::unique_ptr<FileSection>> ReadEntry(std::string_view key, const std::string& path,
                                                      int64_t offset, int64_t length) const;

  std::vector<std::shared_ptr<Segment>> GetSegments() const;
  std::vector<std::shared_ptr<Segment>> GetOpenSegments() const;
  size_t GetSegmentCount() const;
  // The sum of the segments' sizes (data end of an open one, file length of a finalised one).
  int64_t DataBytes() const;
  // What the files of the segment directory take on disk (allocated blocks, as du counts them),
  // retired segments not deleted yet included: measured afresh at most every kUsagePeriod.
  int64_t DiskUsage() const;
  static constexpr std::chrono::milliseconds kUsagePeriod{5};
  std::shared_ptr<Segment> GetSegmentByPath(const std::string& path) const;

  // deleted_bytes / the segment's size; 0 for an unknown path or a size of 0.
  double GetFragmentationRatio(const std::string& path, int64_t deleted_bytes) const;
  bool IsSegmentFragmented(const std::string& path, int64_t deleted_bytes, double threshold) const;

  // Adds a finalised segment without a file; a path already known is left as it is.
  void RegisterSegment(const std::string& path, uint32_t num_entries, int64_t data_bytes);

  // Releases `caller_id`'s reservation on every open segment.
  kav::Result<void> ReleaseAllSegments(std::string_view caller_id);

  // Closes the open segments' files without finalising them. Idempotent.
  void Close();

  const std::string& SegmentsPath() const { return segments_path_; }

 private:
  SegmentManager(std::string segments_path, int64_t segment_size, std::shared_ptr<FdCache> fd_cache,
                 FileSystem& fs);

  // A segment found open at load, with its file's modification time from before validation
  // (cutting a tail touches the file).
  struct OpenAtLoad {
    std::shared_ptr<Segment> segment;
    int64_t modified_nanos = 0;
  };
  kav::Result<void> Load();
  // Loads one file into the collections; the segment is set only when it is open.
  kav::Result<OpenAtLoad> LoadFile(const std::string& path, const std::string& name);
  // REQUIRES: mu_ held exclusively.
  kav::Result<std::shared_ptr<Segment>> CreateSegmentLocked(std::string_view caller_id);
  void AddLocked(const std::shared_ptr<Segment>& segment);
  void PublishGauges() const;

  const std::string segments_path_;
  const int64_t segment_size_;
  const std::shared_ptr<FdCache> fd_cache_;
  FileSystem& fs_;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Segment>> segments_;                         // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Segment>> seg_map_;      // guarded by mu_
  std::vector<std::shared_ptr<Segment>> open_segments_;                    // guarded by mu_
  int64_t last_name_nanos_ = 0;  // guarded by mu_; new names are strictly greater
  bool closed_ = false;          // guarded by mu_

  mutable std::mutex usage_mu_;
  mutable std::chrono::steady_clock::time_point usage_at_;  // guarded by usage_mu_
  mutable int64_t usage_ = -1;                              // guarded by usage_mu_; -1: none yet
};

}  // namespace quarn::storage
