// Connection and server lifetimes: cancellation when the client leaves, deadlines, stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "http/event_loop.h"
#include "http/testing/raw_client.h"
#include "support/log_capture.h"

namespace kav::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

constexpr auto kBound = 10s;  // how long any expected event may take before the test fails

// Runs twice: once with nothing written when the client closes, once after a flushed partial body,
// so cancellation is checked both before and after the response head has gone out.
TEST(ServerLifecycle, ClientLeavingCancelsTheRequestContext) {
  for (bool after_head : {false, true}) {
    SCOPED_TRACE(after_head ? "client leaves mid-response" : "client leaves while nothing is written");
    Event started, cancelled;
    RunningServer server([&](ResponseWriter& w, Request& r) {
      if (after_head) {
        (void)w.WriteString("partial");
        (void)w.Flush();
      }
      // Set only after the optional flush, so in the second pass the client closes after bytes
      // have already left.
      started.Set();
      // WaitFor returns true once the context is cancelled; if it reaches kBound instead,
      // `cancelled` stays unset and the check below fails.
      if (r.ctx->WaitFor(kBound)) cancelled.Set();
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(started.WaitFor(kBound));
    // Closing the socket is the only sign the server gets that the client has left.
    client.Close();
    EXPECT_TRUE(cancelled.WaitFor(kBound));
  }
}

TEST(ServerLifecycle, ContextEndsWhenTheHandlerReturns) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "handler replaced the request's context" : "handler kept it");
    std::promise<ContextPtr> seen;
    RunningServer server([&](ResponseWriter&, Request& r) {
      // Captured before any replacement, so the wait below is on the server's own context, not on
      // Background().
      seen.set_value(r.ctx);
      if (replaced) r.ctx = Background();  // whatever the handler does with it, the server's ends
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().status, 200);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
    // Cancellation may trail the reply reaching the client, so this waits up to kBound instead of
    // checking at once.
    EXPECT_TRUE(future.get()->WaitFor(kBound));
  }
}

TEST(ServerLifecycle, SlowReaderIsCutAtTheWriteDeadline) {
  ServerOptions options;
  options.write_timeout = 300ms;
  std::promise<std::string> write_error;
  RunningServer server([&](ResponseWriter& w, Request&) {
    std::string block(1 << 20, 'x');
    // 10000 blocks of 1 MiB each; the client never reads, so the writes stall long before the loop
    // could end.
    for (int i = 0; i < 10000; ++i) {  // 10 GiB: far more than socket buffers hold
      if (auto wrote = w.WriteString(block); !wrote) {
        // The first failed write's error text goes out through the promise; an empty string would
        // mean every write succeeded.
        write_error.set_value(wrote.error().What());
        return;
      }
    }
    write_error.set_value("");
  }, options);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client reads nothing: the server's writes stall until the deadline cuts them.
  auto future = write_error.get_future();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  // Non-empty text shows that a write failed at the deadline rather than the loop running to its
  // end.
  EXPECT_NE(future.get(), "");
}

TEST(ServerLifecycle, StalledRequestsAndIdleConnectionsAreClosed) {
  ServerOptions options;
  options.read_timeout = 200ms;
  options.idle_timeout = 200ms;
  std::atomic<int> calls{0};
  RunningServer server([&](ResponseWriter&, Request& r) {
    ++calls;
    // Reads up to 100 bytes, so in the second case the handler waits for the 7 bytes that never
    // come until the read deadline ends it.
    std::string body(100, '\0');
    (void)r.body->Read(body);
  }, options);
  {
    SCOPED_TRACE("head never completed");
    RawClient client(server.port());
    // The head stops inside a field name, so no handler runs and only the read deadline can end
    // the connection.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost"));
    EXPECT_TRUE(client.WaitClosed());
  }
  {
    SCOPED_TRACE("body never completed");
    RawClient client(server.port());
    // Content-Length 10 with only 3 bytes sent: the reply comes once the handler's read ends, and
    // the unfinished body forces Connection: close.
    ASSERT_TRUE(client.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  {
    SCOPED_TRACE("idle after a response");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().status, 200);
    // After a complete exchange the connection is kept for reuse, so only idle_timeout can close
    // it.
    EXPECT_TRUE(client.WaitClosed());
  }
}

// At max_connections no further connection is served until one ends; the next one then is.
TEST(ServerLifecycle, ConnectionsBeyondTheBoundWaitForOneToEnd) {
  // Captures log records so the warning for the reached bound can be checked with its fields
  // below.
  kav::testing::LogCapture logs;
  ServerOptions options;
  options.max_connections = 1;
  Event first_started, release_first, second_started;
  std::atomic<bool> first_released{false};
  std::atomic<bool> second_ran_early{false};
  RunningServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/first") {
      first_started.Set();
      EXPECT_TRUE(release_first.WaitFor(kBound));
    } else {
      // first_released is set before release_first, so a second handler that runs only after the
      // release always records false here.
      second_ran_early = !first_released.load();
      second_started.Set();
    }
    (void)w.WriteString("ok");
  }, options);
  RawClient first(server.port());
  // Connection: close makes the server end the first connection after its reply, which frees the
  // single slot for the second.
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first_started.WaitFor(kBound));
  RawClient second(server.port());  // connects: the kernel's backlog holds it
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  // An unbounded server would run the second request now; give it the chance to show.
  EXPECT_FALSE(second_started.WaitFor(200ms));
  first_released = true;
  release_first.Set();
  EXPECT_EQ(first.ReadResponse().status, 200);
  EXPECT_EQ(second.ReadResponse().status, 200);
  EXPECT_FALSE(second_ran_early.load());
  std::vector<nlohmann::json> warnings =
      logs.WithMessage("http: connection limit reached, waiting for a connection to end");
  ASSERT_FALSE(warnings.empty()) << logs.All();
  // The warning carries the configured bound as a field, here 1.
  EXPECT_EQ(warnings[0]["max_connections"], 1);
}

TEST(ServerLifecycle, ShutdownLetsAnInFlightDownloadFinish) {
  Event started, release;
  const std::string half(64 * 1024, 'h');
  auto server = std::make_unique<RunningServer>([&](ResponseWriter& w, Request&) {
    // Fixed at 2 × 64 KiB = 131072 bytes, so the body size check below is exact across the pause
    // in the middle.
    w.Header().Set("Content-Length", std::to_string(2 * half.size()));
    (void)w.WriteString(half);
    (void)w.Flush();
    started.Set();
    // The handler parks mid-response; Shutdown must wait for it to finish.
    release.Wait();
    (void)w.WriteString(half);
  });
  RawClient downloading(server->port());
  RawClient idle(server->port());
  ASSERT_TRUE(downloading.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.WaitFor(kBound));

  // Shutdown blocks until connections end, so it runs on another thread while the test later
  // releases the handler.
  auto stopped = std::async(std::launch::async, [&] {
    return server->server().Shutdown(*WithTimeout(Background(), kBound));
  });
  EXPECT_TRUE(idle.WaitClosed());  // idle connections close at once
  // After 50ms Shutdown has still not returned, because the handler is parked on release.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // the download holds the stop
  release.Set();
  RawResponse r = downloading.ReadResponse();
  EXPECT_EQ(r.body.size(), 2 * half.size());
  EXPECT_TRUE(downloading.WaitClosed());  // not kept alive once the server stops
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  // A value means Shutdown finished within its kBound deadline.
  EXPECT_TRUE(stopped.get().has_value());
  auto served = server->JoinServe();
  ASSERT_FALSE(served.has_value());
  // Once Shutdown stops it, Serve returns ErrServerClosed.
  EXPECT_TRUE(Is(served.error(), ErrServerClosed()));
  // The RawClient constructor throws when its connect fails.
  EXPECT_THROW(RawClient late(server->port()), std::runtime_error);  // listener is gone
}

TEST(ServerLifecycle, ShutdownPastItsDeadlineThenCloseCancelsTheRest) {
  Event started, cancelled;
  RunningServer server([&](ResponseWriter&, Request& r) {
    started.Set();
    if (r.ctx->WaitFor(kBound)) cancelled.Set();
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.WaitFor(kBound));
  // A 100ms deadline while the handler waits on its context for up to kBound, so Shutdown gives up
  // with ErrDeadlineExceeded.
  auto shut = server.server().Shutdown(*WithTimeout(Background(), 100ms));
  ASSERT_FALSE(shut.has_value());
  EXPECT_TRUE(Is(shut.error(), ErrDeadlineExceeded()));
  // Shutdown alone leaves in-flight request contexts uncancelled.
  EXPECT_FALSE(cancelled.IsSet());
  EXPECT_TRUE(server.server().Close(kBound).has_value());
  // Checked with no wait, so the handler has already seen cancellation by the time Close returns.
  EXPECT_TRUE(cancelled.IsSet());
}

// Requests in flight on many workers at once (their contexts made on different threads) all end
// when the server is cut.
TEST(ServerLifecycle, CloseCancelsEveryRequestInFlight) {
  // More requests than cores, e.g. 4 usable cores gives 11, so the requests are spread across
  // several workers.
  const int n = static_cast<int>(EventLoops::UsableCores()) * 2 + 3;
  std::atomic<int> started{0}, cancelled{0};
  Event all_started;
  RunningServer server([&](ResponseWriter&, Request& r) {
    // The increment and the compare are one atomic step, so exactly one handler sees n and sets
    // all_started.
    if (++started == n) all_started.Set();
    if (r.ctx->WaitFor(kBound)) ++cancelled;
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(all_started.WaitFor(kBound));
  EXPECT_TRUE(server.server().Close(kBound).has_value());
  // Every one of the n handlers must have seen its context cancelled by the time Close returns.
  EXPECT_EQ(cancelled.load(), n);
}

TEST(ServerLifecycle, ListenErrors) {
  Server server([](ResponseWriter&, Request&) {}, {});
  // -1 lies below the port range, and 65536 and 70000 lie above 65535.
  for (int port : {-1, 65536, 70000}) {
    auto listened = server.Listen("127.0.0.1", port);
    ASSERT_FALSE(listened.has_value()) << port;
    EXPECT_NE(listened.error().What().find("invalid port"), std::string::npos);
  }
  RunningServer taken([](ResponseWriter&, Request&) {});
  // The same Server object, reused after the failed calls; the port held by `taken` makes the bind
  // fail as already in use.
  auto in_use = server.Listen("127.0.0.1", taken.port());
  ASSERT_FALSE(in_use.has_value());
  EXPECT_NE(in_use.error().What().find("Address already in use"), std::string::npos);
  // Serve without a successful Listen returns an error instead of blocking.
  EXPECT_FALSE(server.Serve().has_value());  // never listened
}

}  // namespace
}  // namespace kav::http
