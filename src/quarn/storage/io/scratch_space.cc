#include "quarn/storage/io/scratch_space.h"

#include <filesystem>
#include <system_error>

#include "quarn/storage/io/disk_space.h"

namespace quarn::storage {

std::string ScratchDirectory(std::string_view disk_path) { return std::string(disk_path) + "/spool"; }

kav::Result<std::shared_ptr<ScratchSpace>> ScratchSpace::Open(std::string dir, std::shared_ptr<DiskSpace> volume) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Files here are unlinked while in use; a named one is what a crash left between its creation and
  // its unlinking.
  fs::remove_all(dir, ec);
  if (ec) return kav::Fail(kav::Error::FromErrno(ec.value(), "failed to clear scratch directory " + dir));
  fs::create_directories(dir, ec);
  if (ec) return kav::Fail(kav::Error::FromErrno(ec.value(), "failed to create scratch directory " + dir));
  return std::make_shared<ScratchSpace>(std::move(dir), std::move(volume));
}

bool ScratchSpace::Claim(int64_t bytes) {
  if (bytes <= 0) return true;
  if (volume_ && !volume_->Claim(bytes)) return false;
  held_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

}  // namespace quarn::storage
