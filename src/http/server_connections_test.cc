// What open connections cost the server and how it bounds them: waiting connections hold no
// thread, silent ones cannot lock clients out, and handlers that block do not starve the rest.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "http/testing/raw_client.h"
#include "http/event_loop.h"
#include "support/thread_wait.h"
#include "support/wait_until.h"

namespace kav::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

constexpr auto kBound = 10s;

Handler Ok() {
  return [](ResponseWriter& w, Request&) { (void)w.WriteString("OK"); };
}

// Idle keep-alive connections and connections that never send a byte wait on the event loop:
// hundreds of them add no thread.
TEST(ServerConnections, WaitingConnectionsHoldNoThread) {
  RunningServer server(Ok());
  {
    RawClient warm(server.port());  // the server's own threads are all started now
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(warm.ReadResponse().status, 200);
  }
  const size_t before = kav::testing::ProcessThreadCount();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    if (i % 2 == 0) {  // idle after a request; the others stay silent
      ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(clients.back()->ReadResponse().status, 200);
    }
  }
  EXPECT_LT(kav::testing::ProcessThreadCount(), before + 10);
  // And every one of them is still served.
  for (auto& client : clients) {
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client->ReadResponse().status, 200);
  }
}

// At the connection bound the longest-waiting idle or silent connection makes room for a new
// client, which is answered at once.
TEST(ServerConnections, SilentConnectionsCannotLockClientsOut) {
  ServerOptions options;
  options.max_connections = 20;
  RunningServer server(Ok(), options);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawClient>(server.port(), kBound));

  RawClient newcomer(server.port(), kBound);
  ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(newcomer.ReadResponse().status, 200);
  // The oldest made room; the latest are still served.
  EXPECT_TRUE(silent.front()->WaitClosed());
  ASSERT_TRUE(silent.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(silent.back()->ReadResponse().status, 200);
}

// A connection that is served goes to the back of the line: at the bound the one that has waited
// longest since its last request, or since it opened, makes room.
TEST(ServerConnections, RoomIsMadeByTheConnectionThatWaitedLongest) {
  ServerOptions options;
  options.max_connections = 3;
  RunningServer server(Ok(), options);
  RawClient first(server.port(), kBound), second(server.port(), kBound), third(server.port(), kBound);
  // The server's line starts when it accepts a connection, not when the kernel did: all three are
  // in it before the first two are served.
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return server.server().OpenConnections() == 3; }, kBound,
                                      "the server accepts all three"));
  for (RawClient* client : {&first, &second}) {  // both now wait again, after the third
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(client->ReadResponse().status, 200);
  }
  RawClient newcomer(server.port(), kBound);
  ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(newcomer.ReadResponse().status, 200);
  EXPECT_TRUE(third.WaitClosed());
  for (RawClient* client : {&first, &second}) {
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client->ReadResponse().status, 200);
  }
}

// A connection that never sends its first request is closed after the idle time-out, not the
// much longer read time-out that bounds a request in progress.
TEST(ServerConnections, FirstRequestMustComeWithinTheIdleTimeout) {
  ServerOptions options;
  options.read_timeout = 60s;
  options.idle_timeout = 200ms;
  RunningServer server(Ok(), options);
  RawClient silent(server.port(), kBound);
  EXPECT_TRUE(silent.WaitClosed());
}

// Handlers that block (on an upstream, say) while every worker is busy: the workers grow, so more
// requests than cores run at once and none waits for another to end.
TEST(ServerConnections, BlockedHandlersDoNotStarveTheRest) {
  const int n = static_cast<int>(EventLoops::UsableCores()) + 4;
  std::atomic<int> started{0};
  Event all_started;
  RunningServer server([&](ResponseWriter& w, Request&) {
    if (++started == n) all_started.Set();
    (void)w.WriteString(all_started.WaitFor(kBound) ? "together" : "alone");
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port(), 2 * kBound));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& client : clients) EXPECT_EQ(client->ReadResponse().body, "together");
}

// A socket pair whose readable end runs `on_ready` on an event-loop worker.
class ReadyPair final : public Pollable {
 public:
  explicit ReadyPair(std::function<void()> on_ready) : on_ready_(std::move(on_ready)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair");
  }
  ~ReadyPair() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void OnReady(uint32_t) override { on_ready_(); }
  // Arms the readable end and makes it ready.
  void Fire(EventLoops& loops) {
    ASSERT_TRUE(loops.Arm(fds_[0], this, EPOLLIN).has_value());
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  }

 private:
  std::function<void()> on_ready_;
  int fds_[2];
};

// A socket pair whose readable end keeps firing: each step runs `on_step`, then arms the end
// again (the byte is never read) until the step returns false.
class Pump final : public Pollable {
 public:
  Pump(EventLoops& loops, std::function<bool()> on_step) : loops_(loops), on_step_(std::move(on_step)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair");
    if (::write(fds_[1], "x", 1) != 1) throw std::runtime_error("write");
  }
  ~Pump() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Start() { ASSERT_TRUE(loops_.Arm(fds_[0], this, EPOLLIN).has_value()); }
  void OnReady(uint32_t) override {
    if (on_step_()) {
      EXPECT_TRUE(loops_.Arm(fds_[0], this, EPOLLIN).has_value());
    }
  }

 private:
  EventLoops& loops_;
  std::function<bool()> on_step_;
  int fds_[2];
};

// A set of one base worker whose supervisor looks every millisecond; null when it cannot start.
std::unique_ptr<EventLoops> OneWorkerSet(size_t max_threads, std::chrono::nanoseconds idle_for) {
  EventLoops::Options options;
  options.base_threads = 1;
  options.max_threads = max_threads;
  options.grow_after = 1ms;
  options.idle_for = idle_for;
  auto started = EventLoops::Start(options);
  return started ? std::move(*started) : nullptr;
}

// The only worker blocks in a step; the second step needs a worker that the set must add, and
// that step releases the first. Declared before the set, so that its events outlive the workers
// that set them.
struct BlockTheOnlyWorker {
  // Returns once both steps ran.
  void Run(EventLoops& loops) {
    blocking.Fire(loops);
    releasing.Fire(loops);
    ASSERT_TRUE(second_ran.WaitFor(kBound));
    ASSERT_TRUE(first_done.WaitFor(kBound));
  }

  Event release, second_ran, first_done;
  ReadyPair blocking{[this] {
    EXPECT_TRUE(release.WaitFor(kBound));
    first_done.Set();
  }};
  ReadyPair releasing{[this] {
    second_ran.Set();
    release.Set();
  }};
};

TEST(EventLoops, GrowWhenEveryWorkerIsBlockedAndShrinkWhenIdle) {
  BlockTheOnlyWorker steps;
  std::unique_ptr<EventLoops> set = OneWorkerSet(2, 50ms);
  ASSERT_NE(set, nullptr);
  EventLoops& loops = *set;
  ASSERT_NO_FATAL_FAILURE(steps.Run(loops));
  EXPECT_EQ(loops.Threads(), 2u);
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (loops.Threads() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loops.Threads(), 1u);
  loops.Stop();
}

// Workers added while handlers blocked end once the set has not needed them for `idle_for`, even
// though steady load hands every worker events in turn (so none is ever idle that long).
TEST(EventLoops, ExtraWorkersEndUnderSteadyLoad) {
  BlockTheOnlyWorker steps;
  std::unique_ptr<EventLoops> set = OneWorkerSet(4, 100ms);
  ASSERT_NE(set, nullptr);
  EventLoops& loops = *set;
  ASSERT_NO_FATAL_FAILURE(steps.Run(loops));
  ASSERT_EQ(loops.Threads(), 2u);

  // Two streams of short CPU-bound steps keep the workers busy in turn.
  std::atomic<bool> stop{false};
  Event stopped[2];
  auto step = [&](Event& done) {
    return [&] {
      const auto until = std::chrono::steady_clock::now() + 200us;
      while (std::chrono::steady_clock::now() < until) {
      }
      if (!stop.load()) return true;
      done.Set();
      return false;
    };
  };
  Pump first(loops, step(stopped[0])), second(loops, step(stopped[1]));
  first.Start();
  second.Start();
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (loops.Threads() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loops.Threads(), 1u);
  stop = true;
  EXPECT_TRUE(stopped[0].WaitFor(kBound));
  EXPECT_TRUE(stopped[1].WaitFor(kBound));
  loops.Stop();
}

// A worker that waits for a CPU is not blocked: here it shares one core with four spinning
// threads, so it is on the CPU a fifth of the time and runnable the rest. More workers would only
// wait with it, so the set must not grow.
TEST(EventLoops, AWorkerStarvedOfTheCpuIsNotBlocked) {
  std::unique_ptr<EventLoops> set = OneWorkerSet(4, std::chrono::seconds(10));
  ASSERT_NE(set, nullptr);
  EventLoops& loops = *set;

  cpu_set_t usable;
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &usable)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The spinners run before the worker joins them, so that it never sleeps meanwhile (in thread
  // creation or a join), which would rightly count as blocked.
  std::atomic<int> spinning{0};
  std::vector<std::jthread> spinners;  // stopped and joined however the test ends
  for (int i = 0; i < 4; ++i) {
    spinners.emplace_back([&](std::stop_token stop) {
      (void)::sched_setaffinity(0, sizeof one, &one);
      ++spinning;
      while (!stop.stop_requested()) {
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (spinning.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(spinning.load(), 4);

  Event done;
  std::atomic<size_t> threads_while_crowded{0};
  ReadyPair crowded([&] {
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Some hundred looks of the supervisor.
    const auto spin_until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    threads_while_crowded = loops.Threads();
    (void)::sched_setaffinity(0, sizeof usable, &usable);
    done.Set();
  });
  crowded.Fire(loops);
  ASSERT_TRUE(done.WaitFor(kBound));
  EXPECT_EQ(threads_while_crowded.load(), 1u);
  loops.Stop();
}

// A worker that says it waits on a socket gets a successor at once: here the supervisor looks only
// once an hour, so only that can run the step that releases it.
TEST(EventLoops, AWorkerThatSaysItBlocksIsReplacedAtOnce) {
  Event release, second_ran, first_done;
  ReadyPair blocking([&] {
    BlockingWait waiting;
    EXPECT_TRUE(release.WaitFor(kBound));
    first_done.Set();
  });
  ReadyPair releasing([&] {
    second_ran.Set();
    release.Set();
  });
  EventLoops::Options options;
  options.base_threads = 1;
  options.max_threads = 4;
  options.grow_after = std::chrono::hours(1);
  auto started = EventLoops::Start(options);
  ASSERT_TRUE(started.has_value());
  EventLoops& loops = **started;
  blocking.Fire(loops);
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (loops.BlockedNow() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(loops.BlockedNow(), 1u);
  releasing.Fire(loops);
  ASSERT_TRUE(second_ran.WaitFor(kBound));
  ASSERT_TRUE(first_done.WaitFor(kBound));
  EXPECT_EQ(loops.Threads(), 2u);
  loops.Stop();
}

}  // namespace
}  // namespace kav::http
