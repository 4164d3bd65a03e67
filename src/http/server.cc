// Connection tasks are std::jthreads kept by id. A task that ends files its id as finished; the
// accept loop and the stop paths join finished tasks, so a long-running server does not collect
// dead threads and a stop leaves none behind. `live` counts the tasks started and not finished;
// the accept loop waits while it is at max_connections.
#include "http/server.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "http/connection.h"
#include "http/listener.h"
#include "http/watchdog.h"

namespace kav::http {

const Error& ErrServerClosed() {
  static const Error kErr("http: Server closed");
  return kErr;
}

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  const Handler handler;
  const ServerOptions options;
  const ContextPtr base = WithCancel(Background());  // parent of every request context

  std::unique_ptr<Watchdog> watchdog;
  std::unique_ptr<Listener> listener;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t next_id = 1;
  size_t live = 0;  // connection tasks not yet finished
  bool at_limit = false;  // the accept loop last found max_connections in use
  std::map<uint64_t, std::jthread> tasks;
  std::vector<uint64_t> finished;

  void JoinFinished() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      for (uint64_t id : finished) {
        auto it = tasks.find(id);
        done.push_back(std::move(it->second));
        tasks.erase(it);
      }
      finished.clear();
    }
    // jthread's destructor joins; the tasks have returned or are about to.
  }

  void StartConnection(Accepted accepted) {
    std::lock_guard lock(mu);
    const int fd = accepted.fd;
    if (stopping) {
      ::close(fd);
      return;
    }
    uint64_t id = next_id++;
    try {
      std::jthread task([this, id, accepted = std::move(accepted)]() mutable {
        ServeConnection(std::move(accepted), options, handler, base, *watchdog);
        std::lock_guard lock(mu);
        finished.push_back(id);
        --live;
        cv.notify_all();
      });
      tasks.emplace(id, std::move(task));
      ++live;
    } catch (const std::system_error& e) {
      // Out of threads (or memory for one): this client is turned away, the server goes on.
      ::close(fd);
      log::Error("http: cannot start a connection task", {{"error", e.what()}});
    }
  }

  // Blocks while max_connections are being served; false once the server is stopping. Under a
  // flood the limit is met again after every accept: one warning per episode, not per connection.
  bool WaitForRoom() {
    std::unique_lock lock(mu);
    const size_t limit = std::max<size_t>(1, options.max_connections);
    if (live < limit) {
      at_limit = false;
    } else if (!stopping) {
      if (!at_limit) {
        log::Warn("http: connection limit reached, waiting for a connection to end",
                  {{"max_connections", limit}});
      }
      at_limit = true;
      cv.wait(lock, [&] { return live < limit || stopping; });
    }
    return !stopping;
  }

  // Waits until no connection task is live or `until` says stop waiting; true when none is.
  template <typename Pred>
  bool WaitIdle(Pred until) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return live == 0 || until(); });
    return live == 0;
  }

  void BeginStop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();  // an accept loop waiting for room
    if (listener) listener->Close();
  }
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  (void)Close();
  // A handler that ignores cancellation still has to return before its task can be joined.
  std::map<uint64_t, std::jthread> tasks;
  {
    std::lock_guard lock(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  tasks.clear();
  if (impl_->watchdog) impl_->watchdog->Stop();
}

Result<void> Server::Listen(std::string_view host, int port) {
  if (impl_->listener) return Fail("http: server is already listening");
  KAV_ASSIGN_OR_RETURN(impl_->watchdog, Watchdog::Create());
  KAV_ASSIGN_OR_RETURN(impl_->listener, Listener::Listen(host, port));
  return {};
}

std::string Server::Addr() const { return impl_->listener ? impl_->listener->Addr() : std::string(); }

int Server::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

Result<void> Server::Serve() {
  if (!impl_->listener) return Fail("http: Serve called before Listen");
  for (;;) {
    if (!impl_->WaitForRoom()) return Fail(ErrServerClosed());
    auto accepted = impl_->listener->Accept();
    impl_->JoinFinished();
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) {
        if (accepted) ::close(accepted->fd);
        return Fail(ErrServerClosed());
      }
    }
    if (!accepted) return Fail(accepted.error());
    impl_->StartConnection(std::move(*accepted));
  }
}

Result<void> Server::Shutdown(const Context& ctx) {
  impl_->BeginStop();
  if (!impl_->watchdog) return {};
  impl_->watchdog->BeginShutdown();
  ContextRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(impl_->mu); }
    impl_->cv.notify_all();
  });
  bool idle = impl_->WaitIdle([&] { return ctx.Done(); });
  impl_->JoinFinished();
  if (idle) return {};
  return Fail(*ctx.Err());
}

Result<void> Server::Close(std::chrono::nanoseconds grace) {
  impl_->BeginStop();
  impl_->base->Cancel();
  if (!impl_->watchdog) return {};
  impl_->watchdog->CloseAll();
  auto deadline = std::chrono::steady_clock::now() + grace;
  bool idle = false;
  {
    std::unique_lock lock(impl_->mu);
    idle = impl_->cv.wait_until(lock, deadline, [&] { return impl_->live == 0; });
  }
  impl_->JoinFinished();
  if (idle) return {};
  std::lock_guard lock(impl_->mu);
  return Fail(fmt::format("http: {} connections did not end within the grace period", impl_->live));
}

}  // namespace kav::http
