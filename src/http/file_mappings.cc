#include "http/file_mappings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/no_destructor.h"
#include "base/unique_fd.h"

namespace kav::http {

namespace {

int64_t PageSize() {
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  return page;
}

}  // namespace

// A descriptor of a mapped file, shared by its windows, to see whether the file still has a name.
// Holding it changes nothing on the volume: the windows keep the file allocated anyway.
struct FileMappings::KeptFile {
  KeptFile(FileId id, UniqueFd fd) : id(id), fd(std::move(fd)) {}
  bool Unlinked() const {
    struct stat st {};
    return ::fstat(fd.Get(), &st) == 0 && st.st_nlink == 0;
  }
  const FileId id;
  const UniqueFd fd;
};

// One mapping of [offset, offset + length) of a file. Unmapped when the last holder lets go, which
// may be a sender on any thread after the cache dropped it.
struct FileMappings::Window {
  Window(FileId id, std::shared_ptr<const KeptFile> file, int64_t offset, int64_t length, void* base)
      : id(id), file(std::move(file)), offset(offset), length(length), base(static_cast<const char*>(base)) {}
  ~Window() { ::munmap(const_cast<char*>(base), static_cast<size_t>(length)); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool Contains(int64_t from, int64_t to) const { return offset <= from && to <= offset + length; }

  const FileId id;
  const std::shared_ptr<const KeptFile> file;
  const int64_t offset;  // a multiple of the page size
  const int64_t length;
  const char* const base;
  Clock::TimePoint last_use;  // guarded by the cache's mu_
};

size_t FileMappings::FileIdHash::operator()(const FileId& id) const {
  return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 31 + static_cast<uint64_t>(id.dev));
}

size_t FileMappings::RangeStartHash::operator()(const RangeStart& start) const {
  return FileIdHash()(start.id) ^ std::hash<int64_t>()(start.offset);
}

FileMappings::FileMappings(Limits limits, Clock& clock) : limits_(limits), clock_(clock) {}

FileMappings::~FileMappings() = default;

FileMappings& FileMappings::Process() {
  static NoDestructor<FileMappings> mappings(Limits{});  // sends may run while the process exits
  return *mappings;
}

std::optional<MappedRange> FileMappings::Find(const FileRange& range) {
  if (range.length <= 0 || range.offset < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(range.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int64_t end = range.offset + range.length;
  // A range past the file's end is left to sendfile, which reports it as a file that ended early.
  if (end > static_cast<int64_t>(st.st_size)) return std::nullopt;
  const FileId id{st.st_dev, st.st_ino};
  auto slice = [&](const std::shared_ptr<Window>& w) {
    return MappedRange{std::span<const char>(w->base + (range.offset - w->offset), static_cast<size_t>(range.length)),
                       std::shared_ptr<const void>(w, w.get())};
  };

  std::vector<std::shared_ptr<Window>> dropped;  // unmapped outside the lock, as this returns
  const Clock::TimePoint now = clock_.Now();
  std::shared_ptr<const KeptFile> file;  // another window's, to share
  {
    std::lock_guard lock(mu_);
    DropIdleLocked(now, dropped);
    // A deleted file is sent from its descriptor alone, which lets its space go when the send ends.
    if (st.st_nlink == 0) {
      DropFileLocked(id, dropped);
      return std::nullopt;
    }
    auto [first, last] = by_file_.equal_range(id);
    for (auto it = first; it != last; ++it) {
      const std::shared_ptr<Window>& w = *it->second;
      if (!w->Contains(range.offset, end)) continue;
      w->last_use = now;
      lru_.splice(lru_.begin(), lru_, it->second);
      return slice(w);
    }
    if (first != last) file = (*first->second)->file;
    if (range.length < limits_.min_range || range.length > limits_.max_window) return std::nullopt;
    if (!SeenBeforeLocked(RangeStart{id, range.offset})) return std::nullopt;
  }

  if (!file) {
    UniqueFd own(::fcntl(range.fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return std::nullopt;
    file = std::make_shared<const KeptFile>(id, std::move(own));
  }
  const int64_t offset = range.offset / PageSize() * PageSize();
  const int64_t length = end - offset;
  void* base = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, range.fd, offset);
  if (base == MAP_FAILED) return std::nullopt;
  auto window = std::make_shared<Window>(id, std::move(file), offset, length, base);
  window->last_use = now;
  std::lock_guard lock(mu_);
  lru_.push_front(window);
  by_file_.emplace(id, lru_.begin());
  bytes_ += length;
  DropOverLimitsLocked(dropped);
  return slice(window);
}

void FileMappings::Forget(const MappedRange& mapped) {
  std::vector<std::shared_ptr<Window>> dropped;
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->get() == mapped.hold.get()) {
      EraseLocked(it, dropped);
      break;
    }
  }
}

void FileMappings::Tick() {
  std::vector<std::shared_ptr<Window>> dropped;  // declared first: unmapped after the lock is let go
  std::vector<std::shared_ptr<const KeptFile>> files;
  const Clock::TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (now - last_sweep_ < limits_.sweep_every) return;
    last_sweep_ = now;
    DropIdleLocked(now, dropped);
    files.reserve(lru_.size());
    for (const std::shared_ptr<Window>& w : lru_) files.push_back(w->file);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<FileId> unlinked;
  for (const std::shared_ptr<const KeptFile>& file : files) {
    if (file->Unlinked()) unlinked.push_back(file->id);
  }
  if (unlinked.empty()) return;
  std::lock_guard lock(mu_);
  for (const FileId& id : unlinked) DropFileLocked(id, dropped);
}

size_t FileMappings::Windows() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

int64_t FileMappings::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void FileMappings::DropIdleLocked(Clock::TimePoint now, std::vector<std::shared_ptr<Window>>& dropped) {
  while (!lru_.empty() && now - lru_.back()->last_use >= limits_.idle) EraseLocked(std::prev(lru_.end()), dropped);
}

void FileMappings::DropOverLimitsLocked(std::vector<std::shared_ptr<Window>>& dropped) {
  // The newest window is never dropped: it fits alone, being at most max_window.
  while (lru_.size() > 1 && (bytes_ > limits_.max_bytes || lru_.size() > limits_.max_windows)) {
    EraseLocked(std::prev(lru_.end()), dropped);
  }
}

void FileMappings::EraseLocked(Lru::iterator it, std::vector<std::shared_ptr<Window>>& dropped) {
  auto [first, last] = by_file_.equal_range((*it)->id);
  for (auto at = first; at != last; ++at) {
    if (at->second == it) {
      by_file_.erase(at);
      break;
    }
  }
  bytes_ -= (*it)->length;
  dropped.push_back(std::move(*it));
  lru_.erase(it);
}

void FileMappings::DropFileLocked(const FileId& id, std::vector<std::shared_ptr<Window>>& dropped) {
  std::vector<Lru::iterator> windows;
  auto [first, last] = by_file_.equal_range(id);
  for (auto it = first; it != last; ++it) windows.push_back(it->second);
  for (Lru::iterator it : windows) EraseLocked(it, dropped);
}

bool FileMappings::SeenBeforeLocked(const RangeStart& start) {
  if (auto it = seen_.find(start); it != seen_.end()) {
    seen_order_.erase(it->second);
    seen_.erase(it);
    return true;
  }
  seen_order_.push_back(start);
  seen_.emplace(start, std::prev(seen_order_.end()));
  while (seen_order_.size() > limits_.remembered) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return false;
}

}  // namespace kav::http
