#include "quarn/server/operations/kept_journal.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// The file system's errors name the call; this names the file.
template <typename T>
kav::Result<T> Named(kav::Result<T> result, const std::string& path) {
  if (!result) return kav::Fail(kav::Wrap(result.error(), path));
  return result;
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

// The overflow state of a whole header (its magic, slot size and CRC match), or nothing.
std::optional<KeptJournal::Overflow> DecodeHeader(std::string_view header) {
  if (header.size() != kHeaderBytes || !header.starts_with(kHeaderMagic) ||
      GetLE(header, 8, 4) != KeptJournal::kSlotSize ||
      Crc(header.substr(0, kHeaderBytes - 4)) != GetLE(header, kHeaderBytes - 4, 4)) {
    return std::nullopt;
  }
  return KeptJournal::Overflow{static_cast<int64_t>(GetLE(header, 16, 8)), static_cast<int64_t>(GetLE(header, 24, 8))};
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

// The invalidation a slot holds, or nothing for a broken slot. REQUIRES: the slot is not free.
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

// Makes the journal under a name of its own, every byte allocated and synced, then gives it its
// name: a crash leaves either no journal or a whole one.
kav::Result<void> Create(storage::FileSystem& fs, const std::string& path, size_t slots) {
  const std::string fresh = path + ".new";
  KAV_ASSIGN_OR_RETURN(kav::UniqueFd fd, Named(fs.Open(fresh, O_RDWR | O_CREAT | O_TRUNC, 0600), fresh));
  const auto size = static_cast<off_t>(KeptJournal::kHeaderSize + slots * KeptJournal::kSlotSize);
  if (int err = ::posix_fallocate(fd.Get(), 0, size); err != 0) {
    (void)fs.Remove(fresh);
    return kav::Fail(kav::Error::FromErrno(err, "allocate " + fresh));
  }
  const std::string header = EncodeHeader(slots, {});
  kav::Result<void> written = fs.WriteAt(fd.Get(), header, 0);
  if (written) written = fs.Sync(fd.Get());
  if (!written) {
    (void)fs.Remove(fresh);
    return Named(std::move(written), fresh);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "rename " + fresh));
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return Named(fs.SyncDirectory(dir.empty() ? "." : dir), dir);
}

}  // namespace

KeptJournal::KeptJournal(storage::FileSystem& fs, kav::UniqueFd fd, std::string path, size_t slots)
    : fs_(&fs), fd_(std::move(fd)), path_(std::move(path)), slots_(slots) {}

kav::Result<KeptJournal> KeptJournal::Open(const std::string& path, size_t slots, storage::FileSystem& fs) {
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return kav::Fail(kav::Error::FromErrno(errno, "open " + path));
    KAV_RETURN_IF_ERROR(Create(fs, path, slots));
  }
  KAV_ASSIGN_OR_RETURN(kav::UniqueFd fd, Named(fs.Open(path, O_RDWR), path));
  std::string header(kHeaderBytes, '\0');
  KAV_ASSIGN_OR_RETURN(const size_t n, Named(fs.ReadAt(fd.Get(), header, 0), path));
  header.resize(n);
  KAV_ASSIGN_OR_RETURN(const int64_t file_size, Named(fs.Size(fd.Get()), path));
  const size_t held = file_size > static_cast<int64_t>(kHeaderSize)
                          ? (static_cast<size_t>(file_size) - kHeaderSize) / kSlotSize
                          : 0;
  const std::optional<Overflow> overflow = DecodeHeader(header);
  // A header that cannot be read leaves the slot count unknown: the file's own size tells it.
  size_t made_with = held;
  std::string damage;
  if (overflow) {
    made_with = GetLE(header, 12, 4);
    if (held < made_with) {
      damage = fmt::format("the file holds {} bytes, {} of the {} slots its header names", file_size, held, made_with);
    }
  } else if (file_size == 0) {
    damage = "the file is empty";
  } else if (n < kHeaderBytes) {
    damage = fmt::format("the file holds {} bytes, less than a header", file_size);
  } else {
    damage = "its header is broken (its magic, slot size or checksum does not match)";
  }
  if (made_with == 0) made_with = slots;
  KeptJournal journal(fs, std::move(fd), path, std::min(held, made_with));
  journal.made_with_ = made_with;
  journal.found_overflow_ = overflow.value_or(Overflow{});
  journal.found_damage_ = std::move(damage);
  return journal;
}

KeptJournal::Contents KeptJournal::Load() {
  Contents contents;
  contents.overflow = found_overflow_;
  slot_of_.clear();
  free_.clear();
  broken_.clear();
  // A crash between writing a key's newer record and clearing its older one leaves both: the
  // newer stays.
  std::map<std::string, std::pair<size_t, router::Invalidation>, std::less<>> found;
  std::string slot(kSlotSize, '\0');
  for (size_t i = slots_; i-- > 0;) {
    kav::Result<size_t> read = fs_->ReadAt(fd_.Get(), slot, SlotOffset(i));
    if (read && *read == kSlotSize && GetLE(slot, 0, 4) == 0) {
      free_.push_back(i);
      continue;
    }
    std::optional<router::Invalidation> inv =
        read && *read == kSlotSize ? DecodeRecord(slot) : std::nullopt;
    if (!inv) {
      broken_.push_back(i);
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
  contents.damage = found_damage_;
  if (!broken_.empty()) {
    std::sort(broken_.begin(), broken_.end());
    constexpr size_t kNamed = 8;
    std::string named = fmt::format("{}", fmt::join(broken_.begin(), broken_.begin() + std::min(broken_.size(), kNamed), ", "));
    if (broken_.size() > kNamed) named += ", ...";
    if (!contents.damage.empty()) contents.damage += "; ";
    contents.damage += fmt::format("{} slots hold neither nothing nor a record whose checksum matches (slots {})",
                                   broken_.size(), named);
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
  KAV_RETURN_IF_ERROR(WriteHeader(slots_, overflow));
  if (overflow.since_unix_ns != 0) Repair(overflow);
  return {};
}

kav::Result<void> KeptJournal::WriteHeader(size_t slots, const Overflow& overflow) {
  return WriteAt(EncodeHeader(slots, overflow), 0, /*sync=*/true);
}

void KeptJournal::Repair(const Overflow& overflow) {
  if (!broken_.empty()) {
    std::vector<size_t> left;
    for (size_t slot : broken_) {
      if (WriteAt(std::string(4, '\0'), SlotOffset(slot), /*sync=*/false)) {
        free_.push_back(slot);
      } else {
        left.push_back(slot);
      }
    }
    broken_ = std::move(left);
    std::sort(free_.rbegin(), free_.rend());
    (void)fs_->Sync(fd_.Get());
  }
  if (slots_ >= made_with_) return;
  // Grown with zeros, so the new slots are free, except the first one, which may hold what was
  // left of a slot the file was cut in. The header names the new slots only once they are there.
  const auto size = static_cast<off_t>(kHeaderSize + made_with_ * kSlotSize);
  if (::posix_fallocate(fd_.Get(), 0, size) != 0) return;
  if (!WriteAt(std::string(4, '\0'), SlotOffset(slots_), /*sync=*/false)) return;
  if (!WriteHeader(made_with_, overflow)) return;
  for (size_t slot = slots_; slot < made_with_; ++slot) free_.push_back(slot);
  std::sort(free_.rbegin(), free_.rend());
  slots_ = made_with_;
}

kav::Result<void> KeptJournal::Cut() {
  if (::fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kHeaderSize)) != 0) {
    return kav::Fail(kav::Error::FromErrno(errno, "free the header of " + path_));
  }
  return Named(fs_->Sync(fd_.Get()), path_);
}

kav::Result<void> KeptJournal::WriteAt(std::string_view bytes, int64_t offset, bool sync) const {
  // Within the allocated file: no write here needs room from the volume.
  KAV_RETURN_IF_ERROR(Named(fs_->WriteAt(fd_.Get(), bytes, offset), path_));
  if (sync) return Named(fs_->Sync(fd_.Get()), path_);
  return {};
}

}  // namespace quarn::server
