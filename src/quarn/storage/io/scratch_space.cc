#include "quarn/storage/io/scratch_space.h"

#include <filesystem>
#include <system_error>
#include <utility>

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

ScratchSpace::ScratchSpace(std::string dir, std::shared_ptr<DiskSpace> volume)
    : dir_(std::move(dir)), volume_(std::move(volume)), closer_([this] { CloseDiscarded(); }) {}

void ScratchSpace::SetAdmission(ScratchAdmission admission) {
  std::unique_lock lock(admission_mu_);
  admission_ = std::move(admission);
}

bool ScratchSpace::Claim(int64_t bytes) {
  if (bytes <= 0) return true;
  std::shared_lock admitting(admission_mu_);
  const bool budgeted = admission_.reserve && admission_.unreserve;
  // The reservation counts the bytes until they are held here, so no other writer is admitted into
  // the same room meanwhile.
  if (budgeted && !admission_.reserve(bytes)) return false;
  const bool taken = volume_ == nullptr || volume_->ClaimAhead(bytes);
  if (taken) held_.fetch_add(bytes, std::memory_order_relaxed);
  if (budgeted) admission_.unreserve(bytes);
  return taken;
}

void ScratchSpace::Wrote(int64_t bytes) {
  if (volume_ != nullptr && bytes > 0) volume_->Wrote(bytes);
}

void ScratchSpace::GiveBack(int64_t bytes) {
  if (bytes <= 0) return;
  if (volume_ != nullptr) volume_->GiveBack(bytes);
  Release(bytes);
}

void ScratchSpace::Discard(kav::UniqueFd file, int64_t claimed) {
  {
    std::lock_guard lock(discard_mu_);
    if (!stopping_) {
      to_close_.push_back(Discarded{std::move(file), claimed});
      discarded_.notify_one();
      return;
    }
  }
  file = kav::UniqueFd();
  Release(claimed);
}

void ScratchSpace::CloseDiscarded() {
  std::unique_lock lock(discard_mu_);
  for (;;) {
    discarded_.wait(lock, [this] { return stopping_ || !to_close_.empty(); });
    if (to_close_.empty()) return;  // stopping, and nothing is left to close
    Discarded next = std::move(to_close_.front());
    to_close_.pop_front();
    lock.unlock();
    next.file = kav::UniqueFd();  // frees the unlinked file's blocks
    Release(next.claimed);
    lock.lock();
  }
}

void ScratchSpace::Stop() {
  {
    std::lock_guard lock(discard_mu_);
    stopping_ = true;
  }
  discarded_.notify_all();
  if (closer_.joinable()) closer_.join();
}

}  // namespace quarn::storage
