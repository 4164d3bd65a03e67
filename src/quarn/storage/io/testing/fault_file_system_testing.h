// A FileSystem for tests that loses what a power cut loses and fails chosen calls.
//
// It runs on the real files of a test's directory (descriptors stay real) and keeps, beside them,
// what a disk would still hold after losing power:
//   - per file, its content as of its last fsync (Sync); a file never synced holds nothing durable.
//     Writes and truncations since then are lost.
//   - per directory, the names it held at its last directory fsync (SyncDirectory). A file created
//     or removed since then is lost or comes back. The engine renames nothing, so there is no
//     rename to model.
// Directories themselves (CreateDirectories) count as durable at once, and state from before the
// first call on a path counts as durable.
//
// CutPower (or CutPowerAfter, which cuts inside the n-th changing call) makes every later call
// fail with EIO, as a store on a vanished disk sees it. Once the store was closed, RestoreDurable
// rewrites the directory to what survived: it brings back removed names with their durable content
// and sets every file changed since its last fsync back to what the cut left of it:
//   - Unsynced::kDropped: its durable content; a name that was not durable is gone.
//   - Unsynced::kTorn: what a journalling file system that orders data before metadata (ext4
//     data=ordered, xfs) leaves after writing back part of the file: a page-aligned prefix of
//     what changed since the last fsync (from the lowest offset changed, in 4 KiB pages, possibly
//     none or all of it) is new, the rest is as it was durable, and the size is cut where the
//     new bytes end unless the durable size was larger. A file's size never grows over pages
//     that did not reach the disk, so an unsynced file is absent, shorter, or whole, never its
//     full length with stale bytes. A name that was not durable may vanish or stay (with that
//     prefix), as the journal committed it or not.
// The metadata database does not go through a FileSystem; its directory is left as it is.
//
// Inject adds a rule that fails matching calls with an errno (EIO, ENOSPC, ...) before they reach
// the disk: by operation, by a piece of the path, after some matching calls, for some of them, or
// with a probability drawn from the seed.
//
// Thread-safe: one mutex guards the bookkeeping; reads and writes run outside it. A durable
// snapshot is kept in memory, so tests keep their files small (a few MiB each). Syncs are not
// passed on to the disk: the snapshots are what survives here.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn/storage/io/file_system.h"

namespace quarn::storage::testing {

// What a power cut leaves of a file's unsynced changes.
enum class Unsynced {
  kDropped,  // nothing
  kTorn,     // a page-aligned prefix of its changes, the size cut there; new names may stay
};

enum class FsOp {
  kOpen,      // an open that creates nothing
  kCreate,    // an open with O_CREAT
  kRead,
  kWrite,
  kSync,
  kTruncate,
  kSize,
  kStat,
  kRemove,
  kMkdir,
  kList,
  kSyncDirectory,
  kStatVolume,
};

// Fails calls of `op` with `error`; the setters narrow it: FaultRule(FsOp::kWrite,
// ENOSPC).On("/files/").Skip(3).Times(1).
struct FaultRule {
  explicit FaultRule(FsOp o, int e = EIO) : op(o), error(e) {}
  FaultRule& On(std::string part) { path_part = std::move(part); return *this; }
  FaultRule& Skip(int64_t n) { skip = n; return *this; }
  FaultRule& Times(int64_t n) { times = n; return *this; }
  FaultRule& WithProbability(double p) { probability = p; return *this; }

  FsOp op;
  int error;                // the errno the failed call reports
  std::string path_part;    // matches paths containing it; empty matches all
  int64_t skip = 0;         // matching calls that pass before the first failure
  int64_t times = -1;       // failures before the rule retires; -1: no end
  double probability = 1;   // of failing a matching call once `skip` passed
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(uint64_t seed = 1, FileSystem& base = SystemFileSystem())
      : base_(base), rng_(seed) {}

  // --- faults ---------------------------------------------------------------------------------

  void Inject(FaultRule rule) {
    std::lock_guard lock(mu_);
    rules_.push_back(ActiveRule{std::move(rule), 0, 0});
  }
  void ClearFaults() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // Calls failed by a rule so far.
  int64_t Injected() const { return injected_.load(); }

  // --- power ----------------------------------------------------------------------------------

  void CutPower() {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  // Cuts the power inside the n-th call from now that would change the disk (a write, sync,
  // truncate, creating open, remove or directory sync): that call already fails.
  void CutPowerAfter(int64_t changing_calls) {
    std::lock_guard lock(mu_);
    cut_after_ = changing_calls;
  }
  bool PowerIsCut() const {
    std::lock_guard lock(mu_);
    return cut_;
  }
  // The call CutPowerAfter cut the power in ("write <path>"); empty before that.
  std::string CutCall() const {
    std::lock_guard lock(mu_);
    return cut_call_;
  }

  // Rewrites every path this file system saw to its durable state and turns the power back on.
  // Call only once nothing uses the file system (the store is closed).
  kav::Result<void> RestoreDurable(Unsynced unsynced = Unsynced::kDropped) {
    std::lock_guard lock(mu_);
    namespace fs = std::filesystem;
    for (const auto& [dir, names] : durable_names_) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (names.contains(name) || it->is_directory()) continue;
        auto file = files_.find(Normal(it->path().string()));
        if (unsynced == Unsynced::kTorn && file != files_.end() && rng_() % 2 == 0) {
          // The journal committed the new name: it stays, with what reached the disk of it.
          KAV_RETURN_IF_ERROR(WriteWhole(it->path().string(), Survivor(it->path().string(),
                                                                       file->second, unsynced)));
          continue;
        }
        fs::remove(it->path());
      }
      if (ec) return kav::Fail(kav::Error::FromErrno(ec.value(), "readdir " + dir));
      for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        auto file = files_.find(path);
        if (file == files_.end()) continue;  // never touched: as it was
        if (!fs::exists(path)) {
          KAV_RETURN_IF_ERROR(WriteWhole(path, file->second.durable));
        } else if (file->second.dirty) {
          KAV_RETURN_IF_ERROR(WriteWhole(path, Survivor(path, file->second, unsynced)));
        }
      }
    }
    for (auto& [path, file] : files_) {
      // A file whose directory was never listed here kept its name; only its bytes roll back.
      if (file.dirty && !durable_names_.contains(Parent(path)) && fs::exists(path)) {
        KAV_RETURN_IF_ERROR(WriteWhole(path, Survivor(path, file, unsynced)));
      }
    }
    files_.clear();
    durable_names_.clear();
    fds_.clear();
    cut_ = false;
    cut_after_.reset();
    cut_call_.clear();
    return {};
  }

  // --- FileSystem -----------------------------------------------------------------------------

  kav::Result<UniqueFd> Open(const std::string& path, int flags, int mode = 0) override {
    const bool creates = (flags & O_CREAT) != 0;
    std::unique_lock lock(mu_);
    KAV_RETURN_IF_ERROR(Admit(creates ? FsOp::kCreate : FsOp::kOpen, path, creates));
    const bool writable = (flags & (O_WRONLY | O_RDWR)) != 0;
    const bool existed = std::filesystem::exists(path);
    if (creates) TrackDirectory(Parent(path));  // before the new name shows in it
    if (writable && existed) Track(path);  // its content so far is durable
    KAV_ASSIGN_OR_RETURN(UniqueFd fd, base_.Open(path, flags, mode));
    if (writable && !existed) files_[Normal(path)] = File{"", true, 0};  // nothing durable yet
    fds_[fd.Get()] = Normal(path);
    return fd;
  }

  kav::Result<size_t> ReadAt(int fd, std::span<char> buf, int64_t offset) override {
    {
      std::lock_guard lock(mu_);
      KAV_RETURN_IF_ERROR(Admit(FsOp::kRead, PathOf(fd), false));
    }
    return base_.ReadAt(fd, buf, offset);
  }

  kav::Result<void> WriteAt(int fd, std::span<const char> data, int64_t offset) override {
    {
      std::lock_guard lock(mu_);
      KAV_RETURN_IF_ERROR(Admit(FsOp::kWrite, PathOf(fd), true));
      MarkDirty(fd, offset);
    }
    kav::Result<void> written = base_.WriteAt(fd, data, offset);
    std::lock_guard lock(mu_);
    MarkDirty(fd, offset);  // a sync that ran meanwhile may have missed these bytes
    return written;
  }

  kav::Result<void> Sync(int fd) override {
    std::lock_guard lock(mu_);  // held across the snapshot: a cut never splits a sync
    KAV_RETURN_IF_ERROR(Admit(FsOp::kSync, PathOf(fd), true));
    // The snapshot is what survives a cut here; the disk's own flush would only cost time.
    auto it = fds_.find(fd);
    if (it == fds_.end()) return {};
    KAV_ASSIGN_OR_RETURN(int64_t size, base_.Size(fd));
    std::string content(static_cast<size_t>(size), '\0');
    KAV_ASSIGN_OR_RETURN(size_t got, base_.ReadAt(fd, content, 0));
    content.resize(got);
    files_[it->second] = File{std::move(content), false, kUnchanged};
    return {};
  }

  kav::Result<void> Truncate(int fd, int64_t length) override {
    std::lock_guard lock(mu_);
    KAV_RETURN_IF_ERROR(Admit(FsOp::kTruncate, PathOf(fd), true));
    KAV_ASSIGN_OR_RETURN(int64_t size, base_.Size(fd));
    MarkDirty(fd, std::min(size, length));  // a cut or an extension changes from there on
    return base_.Truncate(fd, length);
  }

  kav::Result<int64_t> Size(int fd) override {
    {
      std::lock_guard lock(mu_);
      KAV_RETURN_IF_ERROR(Admit(FsOp::kSize, PathOf(fd), false));
    }
    return base_.Size(fd);
  }

  kav::Result<FileStat> Stat(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      KAV_RETURN_IF_ERROR(Admit(FsOp::kStat, path, false));
    }
    return base_.Stat(path);
  }

  kav::Result<void> Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    KAV_RETURN_IF_ERROR(Admit(FsOp::kRemove, path, true));
    TrackDirectory(Parent(path));
    Track(path);  // comes back with this content unless the removal is made durable
    return base_.Remove(path);
  }

  kav::Result<void> CreateDirectories(const std::string& path) override {
    std::lock_guard lock(mu_);
    KAV_RETURN_IF_ERROR(Admit(FsOp::kMkdir, path, false));
    return base_.CreateDirectories(path);
  }

  kav::Result<std::vector<std::string>> List(const std::string& dir) override {
    {
      std::lock_guard lock(mu_);
      KAV_RETURN_IF_ERROR(Admit(FsOp::kList, dir, false));
    }
    return base_.List(dir);
  }

  kav::Result<void> SyncDirectory(const std::string& dir) override {
    std::lock_guard lock(mu_);
    KAV_RETURN_IF_ERROR(Admit(FsOp::kSyncDirectory, dir, true));
    KAV_ASSIGN_OR_RETURN(std::vector<std::string> names, base_.List(dir));
    const std::string key = Normal(dir);
    durable_names_[key] = std::set<std::string>(names.begin(), names.end());
    // Removed files whose removal is now durable need no content kept.
    for (auto it = files_.begin(); it != files_.end();) {
      const bool gone = Parent(it->first) == key && !durable_names_[key].contains(Name(it->first));
      it = gone ? files_.erase(it) : std::next(it);
    }
    return {};
  }

  kav::Result<VolumeSpace> StatVolume(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      KAV_RETURN_IF_ERROR(Admit(FsOp::kStatVolume, path, false));
    }
    return base_.StatVolume(path);
  }

 private:
  static constexpr int64_t kUnchanged = INT64_MAX;
  struct File {
    std::string durable;                // the content at the last fsync
    bool dirty = false;                 // changed since then
    int64_t first_changed = kUnchanged;  // the lowest offset changed since then
  };
  struct ActiveRule {
    FaultRule rule;
    int64_t seen = 0;
    int64_t failed = 0;
  };

  static constexpr const char* kOpNames[] = {
      "open", "create", "read", "write", "sync", "truncate", "size",
      "stat", "remove", "mkdir", "list", "sync directory", "stat volume"};

  static std::string Normal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  }
  static std::string Parent(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().parent_path().string();
  }
  static std::string Name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
  }

  // REQUIRES: mu_ held. The power check and the injection rules, for a call on `path`.
  kav::Result<void> Admit(FsOp op, const std::string& path, bool changes) {
    if (changes && cut_after_ && --*cut_after_ <= 0) {
      cut_after_.reset();
      cut_ = true;
      cut_call_ = std::string(kOpNames[static_cast<size_t>(op)]) + " " + path;
    }
    if (cut_) return kav::Fail(kav::Error::FromErrno(EIO, "power cut"));
    for (ActiveRule& active : rules_) {
      const FaultRule& r = active.rule;
      if (r.op != op || (!r.path_part.empty() && path.find(r.path_part) == std::string::npos)) {
        continue;
      }
      if (r.times >= 0 && active.failed >= r.times) continue;
      if (active.seen++ < r.skip) continue;
      if (r.probability < 1 && std::uniform_real_distribution<double>(0, 1)(rng_) >= r.probability) {
        continue;
      }
      ++active.failed;
      injected_.fetch_add(1);
      return kav::Fail(kav::Error::FromErrno(r.error, "injected fault"));
    }
    return {};
  }

  // REQUIRES: mu_ held.
  std::string PathOf(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string() : it->second;
  }

  // REQUIRES: mu_ held. Remembers the current content of an existing file as durable, unless
  // this file system already knows what is durable of it.
  void Track(const std::string& path) {
    const std::string key = Normal(path);
    if (files_.contains(key)) return;  // what is durable of it is known
    std::ifstream in(key, std::ios::binary);
    if (!in) return;
    files_[key] = File{std::string(std::istreambuf_iterator<char>(in), {}), false, kUnchanged};
  }

  // REQUIRES: mu_ held. Remembers the names of a directory as durable, the first time only.
  void TrackDirectory(const std::string& dir) {
    if (durable_names_.contains(dir)) return;
    kav::Result<std::vector<std::string>> names = base_.List(dir);
    durable_names_[dir] = names ? std::set<std::string>(names->begin(), names->end())
                                : std::set<std::string>();
  }

  // REQUIRES: mu_ held. `offset`: where the change begins.
  void MarkDirty(int fd, int64_t offset) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    Track(it->second);
    if (auto file = files_.find(it->second); file != files_.end()) {
      file->second.dirty = true;
      file->second.first_changed = std::min(file->second.first_changed, offset);
    }
  }

  // REQUIRES: mu_ held. What a cut leaves of the file at `path` (its current content) whose
  // durable state is `file`: a page-aligned prefix of the changes, from the first page changed.
  std::string Survivor(const std::string& path, const File& file, Unsynced unsynced) {
    if (unsynced == Unsynced::kDropped || !file.dirty) return file.durable;
    std::ifstream in(path, std::ios::binary);
    const std::string now(std::istreambuf_iterator<char>(in), {});
    constexpr size_t kPage = 4096;
    const size_t first = file.first_changed < static_cast<int64_t>(now.size())
                             ? static_cast<size_t>(file.first_changed)
                             : now.size();
    const size_t from = first / kPage * kPage;
    const size_t pages = (now.size() - from + kPage - 1) / kPage;
    const size_t cut = std::min(now.size(), from + rng_() % (pages + 1) * kPage);
    if (cut == now.size()) return now;  // every change reached the disk
    std::string survivor = now.substr(0, cut);
    if (file.durable.size() > cut) survivor += file.durable.substr(cut);
    return survivor;
  }

  static kav::Result<void> WriteWhole(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return kav::Fail(kav::Error::FromErrno(EIO, "restore " + path));
    return {};
  }

  FileSystem& base_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;                                   // guarded by mu_
  std::vector<ActiveRule> rules_;                         // guarded by mu_
  bool cut_ = false;                                      // guarded by mu_
  std::string cut_call_;                                  // guarded by mu_
  std::optional<int64_t> cut_after_;                      // guarded by mu_
  std::unordered_map<int, std::string> fds_;              // guarded by mu_; descriptor -> path
  std::map<std::string, File> files_;                     // guarded by mu_; by normal path
  std::map<std::string, std::set<std::string>> durable_names_;  // guarded by mu_; by directory
  std::atomic<int64_t> injected_{0};
};

}  // namespace quarn::storage::testing
