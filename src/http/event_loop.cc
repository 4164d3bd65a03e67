#include "http/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace kav::http {

Result<std::unique_ptr<EventLoops>> EventLoops::Start(size_t count) {
  std::unique_ptr<EventLoops> loops(new EventLoops());
  loops->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loops->wake_fd_ < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  for (size_t i = 0; i < std::max<size_t>(1, count); ++i) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno, "epoll_create1"));
    loops->epoll_fds_.push_back(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: every loop sees the stop
    ev.data.ptr = nullptr;
    if (::epoll_ctl(fd, EPOLL_CTL_ADD, loops->wake_fd_, &ev) != 0) {
      return Fail(Error::FromErrno(errno, "epoll_ctl"));
    }
  }
  for (int fd : loops->epoll_fds_) loops->threads_.emplace_back([l = loops.get(), fd] { l->Run(fd); });
  return loops;
}

EventLoops::~EventLoops() {
  Stop();
  for (int fd : epoll_fds_) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int EventLoops::Pick() { return static_cast<int>(next_.fetch_add(1, std::memory_order_relaxed) % epoll_fds_.size()); }

Result<void> EventLoops::Arm(int loop, int fd, Pollable* target, uint32_t events, bool first) {
  target->handoff_.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT | EPOLLRDHUP;
  ev.data.ptr = target;
  // The raw system call rather than the libc wrapper: a thread sanitizer treats the descriptor
  // as memory that epoll_ctl reads, and cannot know that the kernel orders this call before the
  // event that hands the object (which may close the socket) to a loop thread. The memory that
  // matters is ordered by `handoff_` above.
  if (::syscall(SYS_epoll_ctl, epoll_fds_[static_cast<size_t>(loop)], first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
                &ev) != 0) {
    return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  return {};
}

void EventLoops::Stop() {
  if (stopped_.exchange(true)) return;
  uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  for (std::thread& t : threads_) t.join();
}

void EventLoops::Run(int epoll_fd) {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Error("http: event loop failed", {{"error", Error::FromErrno(errno, "epoll_wait")}});
      return;
    }
    for (int i = 0; i < n; ++i) {
      auto* target = static_cast<Pollable*>(events[i].data.ptr);
      if (target == nullptr) return;  // stop
      (void)target->handoff_.load(std::memory_order_acquire);
      target->OnReady(events[i].events);
    }
  }
}

}  // namespace kav::http
