/*
 * Spools a fetch's body into an unlinked file and tells readers how far it is written. Open builds
 * the spool and, where the site has a runner, starts WriteUntilEnded on it; without one, Append
 * and End call WritePending on the caller's thread. Append and End queue chunks or the ending
 * under mu_. WritePending prepares once (the claim, then the file), writes each chunk at its body
 * offset, advances end_ and calls the wakes that Look kept. Finish records the end and gives back
 * unwritten room; the destructor hands the file to discard, or closes it and releases the written
 * bytes.
 */
#include "proxy/broadcast/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kav::proxy::broadcast {

namespace {

// An unlinked file under `dir`: nothing of it is left on the volume once its last descriptor
// closes, a crash included. O_TMPFILE where the file system has it, else a named file removed at
// once.
Result<UniqueFd> OpenUnlinkedFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // Only these errnos fall back to a named file; any other failure of the O_TMPFILE open is
  // returned as it is.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(Error::FromErrno(errno, "failed to create spool file in " + dir));
  }
  std::string path = dir + "/spool-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno, "failed to create spool file in " + dir));
  UniqueFd file(fd);
  // The file has a name only between mkostemp and this unlink.
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(Error::FromErrno(errno, "failed to unlink spool file " + path));
  }
  return file;
}

}  // namespace

const Error& ErrNoSpoolRoom() {
  static const Error err = Error::FromErrno(ENOSPC, "no room on the cache's volume for the spool");
  return err;
}

Result<std::shared_ptr<Spool>> Spool::Open(SpoolSite site, int64_t start, int64_t length) {
  // Read before `site` is moved into the spool.
  const bool writer = static_cast<bool>(site.run);
  auto spool = std::make_shared<Spool>(Passkey{}, std::move(site), start, length);
  // The task captures the shared pointer, so the spool lives at least until its writer returns.
  if (writer && !spool->site_.run([spool](const Context& ctx) { spool->WriteUntilEnded(ctx); })) {
    return Fail("cannot start the spool's writer");
  }
  return spool;
}

Spool::Spool(Passkey, SpoolSite site, int64_t start, int64_t length)
    : site_(std::move(site)), start_(start), length_(length), end_(start), handed_end_(start) {}

Spool::~Spool() {
  const int64_t written = end_ - start_;
  if (claimed_ > written && site_.give_back) site_.give_back(claimed_ - written);
  // Without a claim function nothing was counted, so nothing is released.
  const int64_t held = site_.claim ? written : 0;
  if (!file_) return;
  if (site_.discard) {
    site_.discard(std::move(file_), held);
    return;
  }
  // The file is closed before its bytes are released.
  file_ = UniqueFd();
  if (held > 0 && site_.release) site_.release(held);
}

std::optional<Error> Spool::Prepare() {
  // On the writer's thread: neither a claim nor the file's creation holds up whoever began the spool.
  if (site_.claim) {
    if (!site_.claim(length_)) return ErrNoSpoolRoom();
    claimed_ = length_;
  }
  Result<UniqueFd> file = OpenUnlinkedFile(site_.dir);
  if (!file) return file.error();
  file_ = std::move(*file);
  return std::nullopt;
}

void Spool::Append(ChunkData chunk) {
  if (!chunk || chunk->Size() == 0) return;
  {
    std::unique_lock lock(mu_);
    if (ended_ || ending_) return;
    const auto size = static_cast<int64_t>(chunk->Size());
    // With start 0 and length 8, after 8 bytes a 1-byte chunk gives 9 > 8: that chunk is dropped
    // and the spool ends with this error once the first 8 are written.
    if (handed_end_ + size - start_ > length_) {
      // Only the writer ends the spool, once what came before is written.
      ending_ = Error("the body went past the length its spool claimed");
    } else {
      handed_end_ += size;
      pending_.push_back(std::move(chunk));
    }
  }
  // With no runner, the chunk is written here on the producer's thread.
  if (site_.run) {
    handed_.notify_one();
  } else {
    WritePending();
  }
}

void Spool::End(std::optional<Error> outcome) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || ending_) return;
    ending_ = std::move(outcome);
  }
  if (site_.run) {
    handed_.notify_one();
  } else {
    WritePending();
  }
}

void Spool::WriteUntilEnded(const Context& ctx) {
  const ContextRegistration stop = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    handed_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(mu_);
      handed_.wait(lock, [&] { return ended_ || ending_ || !pending_.empty() || ctx.Done(); });
      if (ended_) return;
      if (ctx.Done()) {
        // Uses the context's error if it has one, else ErrCanceled.
        Finish(lock, ctx.Err().value_or(ErrCanceled()));
        return;
      }
    }
    WritePending();
  }
}

void Spool::WritePending() {
  if (!prepared_) {
    prepared_ = true;
    if (std::optional<Error> failed = Prepare()) {
      std::unique_lock lock(mu_);
      Finish(lock, std::move(failed));
      return;
    }
  }
  for (;;) {
    ChunkData chunk;
    int64_t at = 0;
    {
      std::unique_lock lock(mu_);
      if (ended_) return;
      if (pending_.empty()) {
        // Passing no failure makes Finish take End's outcome.
        if (ending_) Finish(lock, std::nullopt);
        return;
      }
      chunk = std::move(pending_.front());
      pending_.pop_front();
      // The file offset is the body offset minus start_: with start 100 and end_ 106, the chunk is
      // written at file offset 6.
      at = end_;
    }
    const std::string_view bytes = chunk->View();
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::pwrite(file_.Get(), bytes.data() + written, bytes.size() - written,
                                 static_cast<off_t>(at - start_) + static_cast<off_t>(written));
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write counts as EIO, so the loop cannot spin forever.
      if (n <= 0) {
        std::unique_lock lock(mu_);
        Finish(lock, Error::FromErrno(n < 0 ? errno : EIO, "failed to write the spool"));
        return;
      }
      written += static_cast<size_t>(n);
    }
    chunk.reset();  // back to the pool as soon as it is on disk
    if (site_.wrote) site_.wrote(static_cast<int64_t>(bytes.size()));
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mu_);
      end_ = at + static_cast<int64_t>(bytes.size());
      wakes = TakeWakes();
    }
    // Wakes run outside mu_, so a wake can call Look again without deadlocking.
    for (const auto& wake : wakes) wake();
  }
}

void Spool::Finish(std::unique_lock<std::mutex>& lock, std::optional<Error> failure) {
  ended_ = true;
  // `ending_` holds End's outcome, or nothing if End never came.
  failure_ = failure ? std::move(failure) : ending_.value_or(std::nullopt);
  pending_.clear();
  // Room that will never be written goes back now, not when the last reader lets go.
  const int64_t unwritten = claimed_ - (end_ - start_);
  // With 100 claimed and 9 written, 91 goes back here and claimed_ drops to 9, which the
  // destructor later releases.
  if (unwritten > 0) claimed_ = end_ - start_;
  std::vector<std::function<void()>> wakes = TakeWakes();
  lock.unlock();
  handed_.notify_all();
  if (unwritten > 0 && site_.give_back) site_.give_back(unwritten);
  for (const auto& wake : wakes) wake();
}

std::vector<std::function<void()>> Spool::TakeWakes() {
  std::vector<std::function<void()>> wakes;
  wakes.swap(wakes_);
  return wakes;
}

Spool::Extent Spool::Look(int64_t from, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // A reader that already has bytes past `from`, or a spool that has ended, gets no wake kept.
  if (end_ <= from && !ended_ && wake) wakes_.push_back(std::move(wake));
  return Extent{.end = end_, .ended = ended_, .failure = failure_};
}

FileRange Spool::RangeFrom(int64_t from, int64_t end, int64_t most) {
  // keep_alive holds the spool, so the descriptor stays open while the range is queued.
  return FileRange{.fd = file_.Get(),
                   .offset = from - start_,
                   .length = std::min(end - from, most),
                   .keep_alive = shared_from_this()};
}

}  // namespace kav::proxy::broadcast
