// Loading of the segment directory at start: SegmentManager::Load and its helpers.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <tuple>

#include "base/log.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/segment/segment_manager.h"
#include "quarn/storage/segment/segment_validate.h"

namespace quarn::storage {
namespace {

constexpr std::string_view kSegmentExtension = ".seg";

// The nanoseconds of a "segment_<nanoseconds>.seg" name, or 0 for any other name.
int64_t NameNanos(std::string_view name) {
  constexpr std::string_view kPrefix = "segment_";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSegmentExtension)) return 0;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() -
                                                            kSegmentExtension.size());
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// Whether a footer's counts can describe a file of `file_size` bytes: its value bytes lie in front
// of it and every entry holds at least one. A footer that fails this is damaged, and the file is
// validated as an open one (which keeps every good entry) instead of trusting counts that would
// skew the segment's size, room and fragmentation.
bool FooterFitsFile(const SegmentFooter& footer, int64_t file_size) {
  return footer.data_bytes >= 0 && footer.data_bytes <= file_size - kSegmentFooterSize &&
         static_cast<int64_t>(footer.entry_count) <= footer.data_bytes;
}

// Modification time in nanoseconds; 0 when the file cannot be measured (it then sorts first).
int64_t ModifiedNanos(FileSystem& fs, const std::string& path) {
  kav::Result<FileStat> st = fs.Stat(path);
  return st ? static_cast<int64_t>(st->modified.count()) : 0;
}

}  // namespace

kav::Result<SegmentManager::OpenAtLoad> SegmentManager::LoadFile(const std::string& path,
                                                               const std::string& name) {
  kav::Result<UniqueFd> file = fs_.Open(path, O_RDWR);
  if (!file) return kav::Fail(WrapError("failed to open segment", name, file.error()));
  kav::Result<int64_t> size = fs_.Size(file->Get());
  if (!size) return kav::Fail(WrapError("failed to stat segment", name, size.error()));

  std::optional<SegmentFooter> footer;
  if (*size >= kSegmentFooterSize) {
    SegmentFooterBytes bytes;
    kav::Result<size_t> got = fs_.ReadAt(file->Get(), bytes, *size - kSegmentFooterSize);
    if (got && *got == bytes.size()) footer = ParseSegmentFooter(bytes);
    if (footer && !FooterFitsFile(*footer, *size)) footer.reset();
  }
  if (footer) {
    std::shared_ptr<Segment> segment = Segment::NewSegment(
        path, footer->entry_count, footer->data_bytes, footer->data_bytes, segment_size_);
    segment->SetVersion(footer->version);
    std::unique_lock lock(mu_);
    AddLocked(segment);
    return OpenAtLoad{};
  }

  const int64_t modified_nanos = ModifiedNanos(fs_, path);
  kav::Result<ValidatedSegment> valid = ValidateOpenSegment(fs_, file->Get(), path, segment_size_);
  if (!valid) return kav::Fail(WrapError("failed to validate open segment", name, valid.error()));
  std::shared_ptr<Segment> segment = Segment::NewSegment(path, valid->num_entries,
                                                         valid->data_bytes, valid->size,
                                                         segment_size_);
  segment->SetOpenFile(std::move(*file), fs_);
  std::unique_lock lock(mu_);
  AddLocked(segment);
  return OpenAtLoad{segment, modified_nanos};
}

kav::Result<void> SegmentManager::Load() {
  kav::log::Info("loading segments", {{"path", segments_path_}});
  kav::Result<std::vector<std::string>> listed = fs_.List(segments_path_);
  if (!listed) {
    return kav::Fail(WrapError("failed to read segment directory", segments_path_, listed.error()));
  }
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    if (std::filesystem::path(name).extension() != kSegmentExtension) continue;
    kav::Result<FileStat> st = fs_.Stat(segments_path_ + "/" + name);
    if (st && !st->regular) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());

  std::vector<OpenAtLoad> open;
  for (const std::string& name : names) {
    const std::string path = (std::filesystem::path(segments_path_) / name).string();
    KAV_ASSIGN_OR_RETURN(OpenAtLoad loaded, LoadFile(path, name));
    if (loaded.segment) open.push_back(std::move(loaded));
    std::unique_lock lock(mu_);
    last_name_nanos_ = std::max(last_name_nanos_, NameNanos(name));
  }
  kav::log::Info("finished loading segments", {{"path", segments_path_}});

  if (open.size() > 1) {
    kav::log::Info("finalizing open segments", {{"path", segments_path_}});
    // Oldest first; equal times fall back to the name, whose timestamp orders creation.
    std::sort(open.begin(), open.end(), [](const OpenAtLoad& a, const OpenAtLoad& b) {
      return std::tie(a.modified_nanos, a.segment->Path()) <
             std::tie(b.modified_nanos, b.segment->Path());
    });
    for (size_t i = 0; i + 1 < open.size(); ++i) {
      KAV_RETURN_IF_ERROR(FinalizeSegment(open[i].segment));
    }
  }
  kav::log::Info("finished finalizing open segments", {{"path", segments_path_}});
  if (!open.empty()) {
    std::unique_lock lock(mu_);
    open_segments_.push_back(open.back().segment);
  }
  PublishGauges();
  return {};
}

}  // namespace quarn::storage
