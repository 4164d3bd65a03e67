// The raw-file manager: one file per large value under <data dir>/files.
//
// A raw file holds exactly the value's bytes, named by a random version-4 UUID (lower-case text
// form), mode 0644. Write streams a value into a new file while computing its CRC-32 (IEEE), holding
// the fresh path's lock exclusively. A file above the compaction threshold is synced together with
// its directory before Write returns (it stays a raw file for good); a smaller one is not (it is
// copied into a synced segment soon, and start-up recovery drops the record of one a power cut
// cost). Read opens the first `length` bytes as a FileSection that holds the descriptor and the
// path's shared lock until it is destroyed. Remove deletes a file only when nobody holds it,
// never waiting: ErrFileLocked otherwise.
//
// Thread-safe. Write blocks on the disk; Read blocks only on open(2). The manager shares the
// process's descriptor cache with the segment manager; the streams it returns keep what they need
// alive, so they may outlive the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/storage/io/disk_space.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/files_reader.h"
#include "quarn/storage/io/files_section.h"

namespace quarn::storage {

// "file is locked for reading": a remover met a reader or writer of the file; try again later.
const kav::Error& ErrFileLocked();

// Size of the pooled buffer raw-file writes copy through.
inline constexpr size_t kRawWriteBufferSize = 1 << 20;

struct RawFileWrite {
  std::string path;
  uint32_t crc32 = 0;
  int64_t bytes = 0;
};

class FileManager {
 public:
  // Creates <base_path>/files (mode 0755, parents included) and returns the manager. A file of
  // more than `compact_threshold` bytes is synced, with the directory, before Write returns.
  // With `space`, every chunk of a write is claimed from the volume's free-space reserve first,
  // and a refused claim fails the write as ENOSPC would.
  static kav::Result<std::unique_ptr<FileManager>> Create(const std::string& base_path,
                                                           int64_t compact_threshold,
                                                           std::shared_ptr<FdCache> fd_cache,
                                                           DiskSpace* space = nullptr,
                                                           FileSystem& fs = SystemFileSystem());

  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Copies `value` to its end into a new raw file. `key` only labels errors and logs. A failed
  // write leaves no file behind.
  kav::Result<RawFileWrite> Write(std::string_view key, Reader& value);

  // A stream of the first `length` bytes of the file. A file shorter than `length` makes the
  // stream fail with ErrShortValue when it reaches the end. Acquire's errors come back unchanged.
  kav::Result<std::unique_ptr<FileSection>> Read(const std::string& file_path, int64_t length);

  // Deletes the file, or returns ErrFileLocked while anyone holds it. A file already gone is
  // success.
  kav::Result<void> Remove(const std::string& file_path);

  // Bytes the raw files take on disk (allocated blocks, as du counts them): what this manager
  // wrote and removed, plus what Recount found; removals by others are reported through Forget.
  int64_t DiskBytes() const { return disk_bytes_.load(std::memory_order_relaxed); }
  // The part of DiskBytes that writes still under way have written so far.
  int64_t WritingBytes() const { return writing_bytes_.load(std::memory_order_relaxed); }
  // Takes the bytes of a raw file someone else removed off DiskBytes.
  void Forget(int64_t bytes) { disk_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Measures the files on disk afresh (a directory listing and a stat per file).
  void Recount();

  // Makes the names of files created so far durable (fsync of the directory).
  kav::Result<void> SyncDirectory() const;

  const std::string& FilesPath() const { return files_path_; }
  // The file system every file of this manager goes through.
  FileSystem& Fs() const { return fs_; }

 private:
  FileManager(std::string files_path, int64_t compact_threshold, std::shared_ptr<FdCache> fd_cache,
              DiskSpace* space, FileSystem& fs);
  // Copies `value` into `fd`; returns the CRC-32 and the byte count.
  kav::Result<RawFileWrite> CopyInto(int fd, std::string_view key, Reader& value);

  const std::string files_path_;
  const int64_t compact_threshold_;  // files of more bytes are synced
  const std::shared_ptr<FdCache> fd_cache_;
  DiskSpace* const space_;  // may be null
  FileSystem& fs_;
  std::atomic<int64_t> disk_bytes_{0};
  std::atomic<int64_t> writing_bytes_{0};
};

}  // namespace quarn::storage
