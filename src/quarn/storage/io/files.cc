#include "quarn/storage/io/files.h"

#include <fcntl.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/log.h"
#include "quarn/common/bufferpool.h"
#include "quarn/storage/io/crc32.h"
#include "quarn/storage/io/errors.h"

namespace quarn::storage {
namespace {

std::string RandomUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

// What a file of `bytes` takes on disk, in whole 4 KiB blocks.
int64_t AllocatedBytes(int64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

}  // namespace

const kav::Error& ErrFileLocked() {
  static const kav::Error err("file is locked for reading");
  return err;
}

kav::Result<std::unique_ptr<FileManager>> FileManager::Create(const std::string& base_path,
                                                               int64_t compact_threshold,
                                                               std::shared_ptr<FdCache> fd_cache,
                                                               DiskSpace* space,
                                                               FileSystem& fs) {
  std::string files_path = (std::filesystem::path(base_path) / "files").string();
  kav::log::Info("creating files manager", {{"filesPath", files_path}});
  if (kav::Result<void> made = fs.CreateDirectories(files_path); !made) {
    return kav::Fail(kav::Wrap(made.error(), "failed to create files directory"));
  }
  if (!fd_cache) return kav::Fail("failed to create files manager: no descriptor cache");
  return std::unique_ptr<FileManager>(
      new FileManager(std::move(files_path), compact_threshold, std::move(fd_cache), space, fs));
}

FileManager::FileManager(std::string files_path, int64_t compact_threshold,
                         std::shared_ptr<FdCache> fd_cache, DiskSpace* space, FileSystem& fs)
    : files_path_(std::move(files_path)),
      compact_threshold_(compact_threshold),
      fd_cache_(std::move(fd_cache)),
      space_(space),
      fs_(fs) {}

kav::Result<RawFileWrite> FileManager::CopyInto(int fd, std::string_view key, Reader& value) {
  common::PooledBuffer buffer = common::AcquireBuffer(kRawWriteBufferSize);
  RawFileWrite out;
  // Counted as they are written, so that a budget sees the writes in flight too; taken off again
  // when the write fails (Write then removes the file). Counted as writing until the copy ends.
  struct Counted {
    std::atomic<int64_t>& disk_bytes;
    std::atomic<int64_t>& writing_bytes;
    int64_t bytes = 0;
    bool kept = false;
    void Add(int64_t n) {
      disk_bytes.fetch_add(n, std::memory_order_relaxed);
      writing_bytes.fetch_add(n, std::memory_order_relaxed);
      bytes += n;
    }
    ~Counted() {
      writing_bytes.fetch_sub(bytes, std::memory_order_relaxed);
      if (!kept) disk_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    }
  } counted{disk_bytes_, writing_bytes_};
  uint32_t crc = 0;
  for (;;) {
    kav::Result<size_t> n = value.Read(buffer.span());
    if (!n) return kav::Fail(WrapError("copy payload", key, n.error()));
    if (*n == 0) break;
    if (space_ != nullptr && !space_->Claim(static_cast<int64_t>(*n))) {
      return kav::Fail(WrapError("copy payload", key,
                                 ErrReserveReached()));
    }
    if (kav::Result<void> w = fs_.WriteAt(fd, buffer.span().first(*n), out.bytes); !w) {
      return kav::Fail(WrapError("copy payload", key, w.error()));
    }
    crc = Crc32(crc, buffer.span().first(*n));
    out.bytes += static_cast<int64_t>(*n);
    counted.Add(static_cast<int64_t>(*n));
  }
  out.crc32 = crc;
  counted.Add(AllocatedBytes(out.bytes) - out.bytes);  // whole blocks, as du counts them
  counted.kept = true;
  return out;
}

kav::Result<RawFileWrite> FileManager::Write(std::string_view key, Reader& value) {
  const std::string path = (std::filesystem::path(files_path_) / RandomUuid()).string();
  // Held for the whole write, so no remover can take the fresh path from under it.
  FileLockHold hold(fd_cache_->GetFileLock(path), FileLockHold::Mode::kExclusive);

  // O_EXCL rather than O_TRUNC: a name clash must fail, never overwrite another value.
  kav::Result<UniqueFd> file = fs_.Open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (!file) return kav::Fail(WrapError("failed to create file for key", key, file.error()));

  // `counted`: what the file added to DiskBytes, taken off again with it.
  auto discard = [&](kav::Error err, int64_t counted) -> kav::Result<RawFileWrite> {
    (void)file->Close();
    if (fs_.Remove(path)) Forget(counted);
    return kav::Fail(std::move(err));
  };

  kav::Result<RawFileWrite> written = CopyInto(file->Get(), key, value);
  if (!written) return discard(written.error(), 0);
  written->path = path;

  if (written->bytes > compact_threshold_) {
    // Large files never move into a segment, so their bytes and their name must be durable
    // before the record that names them. A smaller file is copied into a segment soon, which is
    // synced before the record moves there; until then a power cut may cost it (the metadata log
    // is not synced per write either), and start-up recovery drops the record of a file that is
    // missing or cut short.
    kav::Result<void> synced = fs_.Sync(file->Get());
    if (synced) synced = SyncDirectory();
    if (!synced) {
      return discard(WrapError("failed to sync large file", key, synced.error()),
                     AllocatedBytes(written->bytes));
    }
    kav::log::Debug("fileManager: fsynced large file", {{"key", key}, {"path", path}});
  }
  if (kav::Result<void> closed = file->Close(); !closed) {
    return discard(WrapError("failed to close file for key", key, closed.error()),
                   AllocatedBytes(written->bytes));
  }
  kav::log::Debug("fileManager: completed write",
                  {{"key", key}, {"path", path}, {"bytes", written->bytes}});
  return written;
}

kav::Result<std::unique_ptr<FileSection>> FileManager::Read(const std::string& file_path,
                                                            int64_t length) {
  if (file_path.empty() || length <= 0) {
    return kav::Fail("invalid file path or length: path=" + file_path +
                     ", length=" + std::to_string(length));
  }
  KAV_ASSIGN_OR_RETURN(FileLease lease, fd_cache_->Acquire(file_path, fs_));
  FileLockHold hold(lease.Lock(), FileLockHold::Mode::kShared);
  return std::make_unique<FileSection>(std::move(lease), std::move(hold), 0, length);
}

kav::Result<void> FileManager::Remove(const std::string& file_path) {
  FileLockHold hold = FileLockHold::TryExclusive(fd_cache_->GetFileLock(file_path));
  if (!hold) {
    kav::log::Warn("fileManager: file is currently being read, skipping deletion",
                   {{"path", file_path}});
    return kav::Fail(ErrFileLocked());
  }
  const kav::Result<FileStat> measured = fs_.Stat(file_path);
  if (kav::Result<void> removed = fs_.Remove(file_path); !removed) {
    if (kav::ErrnoOf(removed.error()) != ENOENT) {
      const kav::Error& cause = removed.error();
      kav::log::Error("fileManager: failed to delete file", {{"path", file_path}, {"error", cause}});
      return kav::Fail(WrapError("failed to delete file", file_path, cause));
    }
    kav::log::Debug("fileManager: file already deleted", {{"path", file_path}});
  } else if (measured) {
    Forget(measured->allocated);
  }
  fd_cache_->CleanUp(file_path);
  kav::log::Debug("fileManager: deleted file", {{"path", file_path}});
  return {};
}

void FileManager::Recount() {
  disk_bytes_.store(DirectoryDiskBytes(fs_, files_path_), std::memory_order_relaxed);
}

kav::Result<void> FileManager::SyncDirectory() const {
  if (kav::Result<void> r = fs_.SyncDirectory(files_path_); !r) {
    return kav::Fail(WrapError("sync directory", files_path_, r.error()));
  }
  return {};
}

}  // namespace quarn::storage
