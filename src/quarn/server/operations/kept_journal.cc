#include "quarn/server/operations/kept_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "quarn/storage/io/crc32.h"

namespace quarn::server {
namespace {

constexpr std::string_view kHeaderMagic = "KAVKEPT1";
constexpr size_t kHeaderBytes = 36;  // the header's fields, its CRC included

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

uint32_t Crc(std::string_view bytes) { return storage::Crc32(0, std::span<const char>(bytes.data(), bytes.size())); }

std::string EncodeHeader(size_t slots, const KeptJournal::Overflow& overflow) {
  std::string out(kHeaderMagic);
  PutLE(out, KeptJournal::kSlotSize, 4);
  PutLE(out, slots, 4);
  PutLE(out, static_cast<uint64_t>(overflow.since_unix_ns), 8);
  PutLE(out, static_cast<uint64_t>(overflow.dropped_unix_ns), 8);
  PutLE(out, Crc(out), 4);
  return out;
}

std::string EncodeRecord(const router::Invalidation& inv) {
  const std::string_view marker = inv.marker ? std::string_view(*inv.marker) : std::string_view();
  std::string body;
  PutLE(body, inv.seq, 8);
  PutLE(body, static_cast<uint64_t>(inv.ttl_seconds), 8);
  body.push_back(inv.marker ? 1 : 0);
  body.push_back(0);
  PutLE(body, inv.key.size(), 2);
  PutLE(body, marker.size(), 4);
  body.append(inv.key);
  body.append(marker);
  std::string out;
  PutLE(out, KeptJournal::kRecordMagic, 4);
  PutLE(out, Crc(body), 4);
  return out + body;
}

// The invalidation a slot holds, or nothing for an empty or broken slot.
std::optional<router::Invalidation> DecodeRecord(std::string_view slot) {
  if (GetLE(slot, 0, 4) != KeptJournal::kRecordMagic) return std::nullopt;
  const size_t key_size = GetLE(slot, 26, 2);
  const size_t marker_size = GetLE(slot, 28, 4);
  if (key_size + marker_size > KeptJournal::kMaxPayload) return std::nullopt;
  const std::string_view body = slot.substr(8, KeptJournal::kRecordHeaderSize - 8 + key_size + marker_size);
  const auto kind = static_cast<unsigned char>(slot[24]);
  if (Crc(body) != GetLE(slot, 4, 4) || kind > 1) return std::nullopt;
  router::Invalidation inv;
  inv.seq = GetLE(slot, 8, 8);
  inv.ttl_seconds = static_cast<int64_t>(GetLE(slot, 16, 8));
  inv.key = std::string(slot.substr(KeptJournal::kRecordHeaderSize, key_size));
  if (kind == 1) inv.marker = std::string(slot.substr(KeptJournal::kRecordHeaderSize + key_size, marker_size));
  return inv;
}

kav::Result<void> SyncDirectoryOf(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  kav::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.Get()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "sync directory " + dir));
  return {};
}

// Makes the journal under a name of its own, every byte allocated and synced, then gives it its
// name: a crash leaves either no journal or a whole one.
kav::Result<void> Create(const std::string& path, size_t slots) {
  const std::string fresh = path + ".new";
  kav::UniqueFd fd(::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return kav::Fail(kav::Error::FromErrno(errno, "create " + fresh));
  const auto size = static_cast<off_t>(KeptJournal::kHeaderSize + slots * KeptJournal::kSlotSize);
  if (int err = ::posix_fallocate(fd.Get(), 0, size); err != 0) {
    ::unlink(fresh.c_str());
    return kav::Fail(kav::Error::FromErrno(err, "allocate " + fresh));
  }
  const std::string header = EncodeHeader(slots, {});
  if (::pwrite(fd.Get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
      ::fsync(fd.Get()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    return kav::Fail(kav::Error::FromErrno(err, "write " + fresh));
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "rename " + fresh));
  return SyncDirectoryOf(path);
}

}  // namespace

KeptJournal::KeptJournal(kav::UniqueFd fd, std::string path, size_t slots)
    : fd_(std::move(fd)), path_(std::move(path)), slots_(slots) {}

kav::Result<KeptJournal> KeptJournal::Open(const std::string& path, size_t slots) {
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return kav::Fail(kav::Error::FromErrno(errno, "open " + path));
    KAV_RETURN_IF_ERROR(Create(path, slots));
  }
  kav::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return kav::Fail(kav::Error::FromErrno(errno, "open " + path));
  std::string header(kHeaderBytes, '\0');
  const ssize_t n = ::pread(fd.Get(), header.data(), header.size(), 0);
  if (n < 0) return kav::Fail(kav::Error::FromErrno(errno, "read " + path));
  // A header that cannot be read leaves the slot count unknown: the file's own size tells it.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return kav::Fail(kav::Error::FromErrno(errno, "stat " + path));
  size_t made_with = st.st_size > static_cast<off_t>(kHeaderSize)
                         ? (static_cast<size_t>(st.st_size) - kHeaderSize) / kSlotSize
                         : 0;
  if (n == static_cast<ssize_t>(kHeaderBytes) && header.starts_with(kHeaderMagic) &&
      GetLE(header, 8, 4) == kSlotSize) {
    made_with = std::min<size_t>(made_with, GetLE(header, 12, 4));
  }
  if (made_with == 0) return kav::Fail(kav::Error("no room for a slot in " + path));
  return KeptJournal(std::move(fd), path, made_with);
}

KeptJournal::Contents KeptJournal::Load() {
  Contents contents;
  std::string header(kHeaderBytes, '\0');
  const bool whole = ::pread(fd_.Get(), header.data(), header.size(), 0) == static_cast<ssize_t>(kHeaderBytes);
  if (whole && header.starts_with(kHeaderMagic) &&
      Crc(std::string_view(header).substr(0, kHeaderBytes - 4)) == GetLE(header, kHeaderBytes - 4, 4)) {
    contents.overflow.since_unix_ns = static_cast<int64_t>(GetLE(header, 16, 8));
    contents.overflow.dropped_unix_ns = static_cast<int64_t>(GetLE(header, 24, 8));
  } else {
    contents.overflow_unknown = true;
  }
  slot_of_.clear();
  free_.clear();
  // A crash between writing a key's newer record and clearing its older one leaves both: the
  // newer stays.
  std::map<std::string, std::pair<size_t, router::Invalidation>, std::less<>> found;
  std::string slot(kSlotSize, '\0');
  for (size_t i = slots_; i-- > 0;) {
    const bool read = ::pread(fd_.Get(), slot.data(), slot.size(), SlotOffset(i)) == static_cast<ssize_t>(kSlotSize);
    std::optional<router::Invalidation> inv = read ? DecodeRecord(slot) : std::nullopt;
    if (!inv) {
      free_.push_back(i);
      continue;
    }
    auto [it, added] = found.try_emplace(inv->key, i, *inv);
    if (added) continue;
    if (router::IsNewerThan(*inv, it->second.second)) {
      free_.push_back(std::exchange(it->second.first, i));
      it->second.second = std::move(*inv);
    } else {
      free_.push_back(i);
    }
  }
  std::sort(free_.rbegin(), free_.rend());  // the lowest last
  for (auto& [key, entry] : found) {
    slot_of_.emplace(key, entry.first);
    contents.kept.push_back(std::move(entry.second));
  }
  return contents;
}

bool KeptJournal::Fits(const router::Invalidation& inv) const {
  if (inv.key.size() + (inv.marker ? inv.marker->size() : 0) > kMaxPayload || inv.key.size() > 0xffff) return false;
  return !free_.empty();
}

kav::Result<void> KeptJournal::Write(const router::Invalidation& inv) {
  if (!Fits(inv)) return kav::Fail(kav::Error("no slot left for a kept invalidation in " + path_));
  // Into a free slot, never over the key's older record: a write cut short by a crash must not
  // take the older one with it. The older one goes once the newer is on disk.
  const size_t slot = free_.back();
  KAV_RETURN_IF_ERROR(WriteAt(EncodeRecord(inv), SlotOffset(slot), /*sync=*/true));
  free_.pop_back();
  Clear(inv.key);
  slot_of_.emplace(inv.key, slot);
  return {};
}

void KeptJournal::Clear(std::string_view key) {
  auto it = slot_of_.find(key);
  if (it == slot_of_.end()) return;
  // A clear that does not reach the disk only applies the invalidation again after a restart.
  (void)WriteAt(std::string(4, '\0'), SlotOffset(it->second), /*sync=*/false);
  free_.push_back(it->second);
  slot_of_.erase(it);
}

kav::Result<void> KeptJournal::WriteOverflow(const Overflow& overflow) {
  return WriteAt(EncodeHeader(slots_, overflow), 0, /*sync=*/true);
}

kav::Result<void> KeptJournal::WriteAt(std::string_view bytes, int64_t offset, bool sync) const {
  // Within the allocated file: no write here needs room from the volume.
  if (::pwrite(fd_.Get(), bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
    return kav::Fail(kav::Error::FromErrno(errno, "write " + path_));
  }
  if (sync && ::fdatasync(fd_.Get()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "sync " + path_));
  return {};
}

}  // namespace quarn::server
