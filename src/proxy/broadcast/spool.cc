#include "proxy/broadcast/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace kav::proxy::broadcast {

namespace {

// After the producer made room (its fill gave up), how long a refused claim is tried again, and how
// often: the fill's bytes go back once its store has given up its file.
constexpr std::chrono::seconds kRoomMadeWait{5};
constexpr std::chrono::milliseconds kRoomMadeRetry{20};

// An unlinked file under `dir`: nothing of it is left on the volume once its last descriptor
// closes, a crash included. O_TMPFILE where the file system has it, else a named file removed at
// once.
Result<UniqueFd> OpenUnlinkedFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(Error::FromErrno(errno, "failed to create spool file in " + dir));
  }
  std::string path = dir + "/spool-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno, "failed to create spool file in " + dir));
  UniqueFd file(fd);
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(Error::FromErrno(errno, "failed to unlink spool file " + path));
  }
  return file;
}

}  // namespace

Result<std::shared_ptr<Spool>> Spool::Open(SpoolSite site, int64_t start) {
  Result<UniqueFd> file = OpenUnlinkedFile(site.dir);
  if (!file) return std::unexpected(file.error());
  return std::make_shared<Spool>(Passkey{}, std::move(site), std::move(*file), start);
}

Spool::Spool(Passkey, SpoolSite site, UniqueFd file, int64_t start)
    : site_(std::move(site)), file_(std::move(file)), start_(start), end_(start) {}

Spool::~Spool() {
  if (site_.discard) {
    site_.discard(std::move(file_), claimed_);
    return;
  }
  file_ = UniqueFd();
  if (claimed_ > 0 && site_.release) site_.release(claimed_);
}

bool Spool::Claim(int64_t size, const std::function<bool()>& make_room) {
  if (!site_.claim) return true;
  if (site_.claim(size, patience_)) return true;
  if (!make_room || !make_room()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kRoomMadeWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRoomMadeRetry);
    if (site_.claim(size, patience_)) return true;
  }
  return false;
}

void Spool::Append(std::string_view bytes, const std::function<bool()>& make_room) {
  if (bytes.empty()) return;
  int64_t at = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    at = end_;
  }
  const auto size = static_cast<int64_t>(bytes.size());
  if (!Claim(size, make_room)) {
    End(Error::FromErrno(ENOSPC, "no room on the cache's volume for the spool"));
    return;
  }
  claimed_ += size;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(file_.Get(), bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(at - start_) + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      End(Error::FromErrno(n < 0 ? errno : EIO, "failed to write the spool"));
      return;
    }
    written += static_cast<size_t>(n);
  }
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    end_ = at + size;
    wakes = TakeWakes();
  }
  for (const auto& wake : wakes) wake();
}

void Spool::End(std::optional<Error> outcome) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    failure_ = std::move(outcome);
    wakes = TakeWakes();
  }
  for (const auto& wake : wakes) wake();
}

std::vector<std::function<void()>> Spool::TakeWakes() {
  std::vector<std::function<void()>> wakes;
  wakes.swap(wakes_);
  return wakes;
}

Spool::Extent Spool::Look(int64_t from, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (end_ <= from && !ended_ && wake) wakes_.push_back(std::move(wake));
  return Extent{.end = end_, .ended = ended_, .failure = failure_};
}

FileRange Spool::RangeFrom(int64_t from, int64_t end, int64_t most) {
  return FileRange{.fd = file_.Get(),
                   .offset = from - start_,
                   .length = std::min(end - from, most),
                   .keep_alive = shared_from_this()};
}

}  // namespace kav::proxy::broadcast
