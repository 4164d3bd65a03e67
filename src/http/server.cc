// The accept loop runs on the thread that calls Serve; each accepted connection then lives on the
// event loops (see connection.h). The connection table bounds how many are open. Teardown order:
// the workers end before the table deletes what is left, and the watchdog ends last, since
// connections leave it as they are deleted.
#include "http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "http/connection.h"
#include "http/connection_table.h"
#include "http/event_loop.h"
#include "http/file_mappings.h"
#include "http/listener.h"
#include "http/request_contexts.h"
#include "http/watchdog.h"

namespace kav::http {

namespace {

// Descriptors kept for everything else the process opens (upstream connections, cache files,
// the database): connections may use the rest.
size_t DescriptorBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t total = static_cast<size_t>(limit.rlim_cur);
  size_t reserve = std::max<size_t>(64, total / 8);
  return total > reserve ? total - reserve : 1;
}

}  // namespace

const Error& ErrServerClosed() {
  static const Error kErr("http: Server closed");
  return kErr;
}

struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        table(std::min(std::max<size_t>(1, options.max_connections), DescriptorBudget())) {}

  ~Impl() {
    // Connections still armed need the workers gone before they are deleted.
    if (loops) loops->Stop();
    table.DestroyAll();
    if (watchdog) watchdog->Stop();
  }

  const Handler handler;
  const ServerOptions options;
  const ContextPtr base = WithCancel(Background());  // ancestor of every request context

  // Declared in the order they may be torn down in reverse.
  std::unique_ptr<Watchdog> watchdog;
  ConnectionTable table;
  std::unique_ptr<EventLoops> loops;
  std::unique_ptr<RequestContexts> contexts;
  std::unique_ptr<ServerCore> core;
  std::unique_ptr<Listener> listener;

  std::mutex mu;
  bool stopping = false;

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void BeginStop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    table.Stop();  // an accept loop waiting for room
    if (listener) listener->Close();
  }
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  (void)Close();
  impl_.reset();  // waits for handlers that ignore cancellation: they must return first
}

Result<void> Server::Listen(std::string_view host, int port) {
  Impl& m = *impl_;
  if (m.listener) return Fail("http: server is already listening");
  KAV_ASSIGN_OR_RETURN(std::unique_ptr<Listener> listener, Listener::Listen(host, port));
  // Connections send from the process's kept file mappings; a deleted file's space comes back
  // once no window holds it, so they are swept here as well.
  KAV_ASSIGN_OR_RETURN(m.watchdog, Watchdog::Create([] { FileMappings::Process().Tick(); }));
  EventLoops::Options loops;
  loops.base_threads = EventLoops::UsableCores();
  loops.max_threads = std::max<size_t>(loops.base_threads, std::min<size_t>(m.options.max_connections, 4096));
  KAV_ASSIGN_OR_RETURN(m.loops, EventLoops::Start(loops));
  // Twice the workers that run at once: requests on different workers seldom share a lock there.
  m.contexts = std::make_unique<RequestContexts>(m.base, 2 * loops.base_threads);
  m.core = std::make_unique<ServerCore>(
      ServerCore{m.options, m.handler, *m.contexts, *m.watchdog, *m.loops, m.table});
  m.listener = std::move(listener);
  return {};
}

std::string Server::Addr() const { return impl_->listener ? impl_->listener->Addr() : std::string(); }

int Server::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

Result<void> Server::Serve() {
  Impl& m = *impl_;
  if (!m.listener) return Fail("http: Serve called before Listen");
  for (;;) {
    // While every open connection has a request in progress, new ones wait in the kernel's
    // backlog; otherwise the client is taken and room made for it.
    if (!m.table.WaitForRoom(false)) return Fail(ErrServerClosed());
    auto accepted = m.listener->Accept();
    if (accepted && !m.table.WaitForRoom(true)) {
      ::close(accepted->fd);
      return Fail(ErrServerClosed());
    }
    if (m.Stopping()) {
      if (accepted) ::close(accepted->fd);
      return Fail(ErrServerClosed());
    }
    if (!accepted) return Fail(accepted.error());
    Connection::Open(*m.core, std::move(*accepted));
  }
}

size_t Server::OpenConnections() const { return impl_->table.Open(); }

Result<void> Server::Shutdown(const Context& ctx) {
  Impl& m = *impl_;
  m.BeginStop();
  if (!m.watchdog) return {};
  m.watchdog->BeginShutdown();
  ContextRegistration wake = ctx.OnDone([&m] { m.table.Wake(); });
  if (m.table.WaitEmpty([&] { return ctx.Done(); })) return {};
  return Fail(*ctx.Err());
}

Result<void> Server::Close(std::chrono::nanoseconds grace) {
  Impl& m = *impl_;
  m.BeginStop();
  m.base->Cancel();
  if (!m.watchdog) return {};
  m.watchdog->CloseAll();
  if (m.table.WaitEmptyUntil(std::chrono::steady_clock::now() + grace)) return {};
  return Fail(fmt::format("http: {} connections did not end within the grace period", m.table.Open()));
}

}  // namespace kav::http
