// The front end's own life: listening, TLS, stopping, and the profiling routes.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/copy.h"
#include "base/readers.h"
#include "base/sync.h"
#include "handlers/testing/fake_service.h"
#include "handlers/testing/test_certificate.h"
#include "http/testing/raw_client.h"
#include "support/log_capture.h"
#include "support/run_process.h"
#include "support/temp_file.h"

namespace kav::handlers {
namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using http::testing::RawResponse;
using kav::testing::RunProcess;
using testing::FakeService;
using testing::RunningFrontEnd;

// Upper bound for every wait in these tests, so a hang fails the test instead of blocking it; it
// is also the deadline given to Stop wherever a graceful stop is expected to succeed.
constexpr auto kBound = 10s;

// Opens a fresh raw connection, sends one GET and reads one response; a failed send is recorded as
// a test failure, but the read still runs.
RawResponse Get(int port, const std::string& target) {
  RawClient client(port);
  EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  return client.ReadResponse();
}

// Start calls Listen itself when Listen was not called, so a bind error must come back through
// Start's result.
TEST(FrontEnd, ListenFailuresAreReturnedByStart) {
  auto service = std::make_shared<FakeService>();
  // 70000 is above 65535 and is kept as configured, so the port check fails before any socket is
  // bound.
  Server bad_port(service, "127.0.0.1", 70000, false);
  auto started = bad_port.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().What().find("invalid port"), std::string::npos);
  // A configured port past the range is refused as it is, never taken modulo 2^32 as 8080.
  Server wrapped_port(service, "127.0.0.1", (int64_t{1} << 32) + 8080, false);
  auto listened_wrapped = wrapped_port.Listen();
  ASSERT_FALSE(listened_wrapped.has_value());
  // (1 << 32) + 8080 = 4294967296 + 8080 = 4294975376, so the address in the error is printed from
  // the full 64-bit value.
  EXPECT_EQ(listened_wrapped.error().What(), "listen tcp 127.0.0.1:4294975376: invalid port");

  // Port 0 lets the system pick a free port, so the only possible failure is the unreadable
  // certificate, whose path the error must name.
  Server bad_tls(service, "127.0.0.1", 0, false);
  bad_tls.SetTLS("/nonexistent/cert.pem", "/nonexistent/key.pem");
  auto listened = bad_tls.Listen();
  ASSERT_FALSE(listened.has_value());
  EXPECT_NE(listened.error().What().find("/nonexistent/cert.pem"), std::string::npos);
}

TEST(FrontEnd, StopBeforeStartAndAfter) {
  auto service = std::make_shared<FakeService>();
  {
    // Stop without Listen has no HTTP server to shut down and succeeds, but it marks the server
    // stopped, so the following Start returns ErrServerClosed at once instead of serving.
    Server never_started(service, "127.0.0.1", 0, false);
    EXPECT_TRUE(never_started.Stop(*Background()).has_value());
    auto started = never_started.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(Is(started.error(), http::ErrServerClosed()));
  }
  kav::testing::LogCapture logs;
  Server server(service, "127.0.0.1", 0, false);
  // Listen runs before Start so the port is bound and known before the serving thread exists, and
  // the test can connect without racing the bind.
  ASSERT_TRUE(server.Listen().has_value());
  EXPECT_GT(server.Port(), 0);  // bound before serving starts
  std::promise<Result<void>> served;
  // Start blocks until Stop, so it runs on its own thread and hands its result back through the
  // promise.
  std::thread serving([&] { served.set_value(server.Start()); });
  EXPECT_EQ(Get(server.Port(), "/health").body, "OK");
  // The /health reply has already been read, so nothing is in flight and the graceful stop
  // succeeds well inside its deadline.
  EXPECT_TRUE(server.Stop(*WithTimeout(Background(), kBound)).has_value());
  auto result = served.get_future();
  // wait_for bounds the wait for Start to return after Stop, and the join below runs only once
  // Start has returned.
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
  auto start_result = result.get();
  ASSERT_FALSE(start_result.has_value());
  EXPECT_TRUE(Is(start_result.error(), http::ErrServerClosed()));
  serving.join();
  // Exactly one start message and one stop message are expected for one serve cycle.
  std::vector<nlohmann::json> starting = logs.WithMessage("Starting HTTP server");
  ASSERT_EQ(starting.size(), 1u) << logs.All();
  EXPECT_EQ(starting[0]["level"], "info");
  EXPECT_EQ(starting[0]["addr"], "127.0.0.1:0");  // the configured address, as "%s:%d"
  EXPECT_EQ(logs.WithMessage("Stopping HTTP server").size(), 1u);
}

TEST(FrontEnd, StopLetsADownloadFinish) {
  Event started, release;
  RunningFrontEnd fe;
  // The handler declares 10 bytes, writes and flushes the first 5, then blocks until released, so
  // the request is halfway through its body when the stop begins.
  fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
    w.Header().Set("Content-Length", "10");
    KAV_RETURN_IF_ERROR(w.WriteString("01234"));
    KAV_RETURN_IF_ERROR(w.Flush());
    started.Set();
    release.Wait();
    return w.WriteString("56789");
  });
  RawClient client(fe.port());
  ASSERT_TRUE(client.Send("GET /b1k/file HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.WaitFor(kBound));
  // Stop runs asynchronously because a graceful stop waits for requests in flight; releasing the
  // handler lets it finish the body before the kBound deadline.
  auto stopping = std::async(std::launch::async,
                             [&] { return fe.server().Stop(*WithTimeout(Background(), kBound)); });
  release.Set();
  // The client gets all 10 bytes, so the stop did not cut off the response in flight.
  EXPECT_EQ(client.ReadResponse().body, "0123456789");
  ASSERT_EQ(stopping.wait_for(kBound), std::future_status::ready);
  // Success means the request ended on its own, so nothing had to be cancelled.
  EXPECT_TRUE(stopping.get().has_value());
}

TEST(FrontEnd, StopPastItsDeadlineCancelsRequestsInFlight) {
  Event started, cancelled;
  RunningFrontEnd fe;
  fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter&, http::Request& r) -> Result<void> {
    started.Set();
    // The handler waits on its request context for up to kBound and marks cancelled only when that
    // context ended first.
    if (r.ctx->WaitFor(kBound)) cancelled.Set();
    return {};
  });
  RawClient client(fe.port());
  ASSERT_TRUE(client.Send("GET /b1k/stuck HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.WaitFor(kBound));
  // The 100 ms deadline passes while the handler still waits, so Stop cancels it. The error is the
  // deadline error, not ErrRequestsStillRunning, because the handler ends as soon as it is
  // cancelled.
  auto stopped = fe.server().Stop(*WithTimeout(Background(), 100ms));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(cancelled.IsSet());  // Stop returned only after the request was cancelled and ended
}

// A file-backed body reaches a plain-TCP client from the kernel through every wrapper of the
// client's writer: exact bytes, none of them through a user-space buffer.
TEST(FrontEnd, SendsFileBodiesWithoutCopiesOnPlainTcp) {
  std::string content;
  // A 23-letter cycle makes a shifted offset or a dropped chunk change the bytes compared below.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 23));
  kav::testing::TempFile file(content);
  // Starting at 777 puts the range at an unaligned offset; 300000 - 777 = 299223 bytes are sent.
  const int64_t range_length = static_cast<int64_t>(content.size()) - 777;
  RunningFrontEnd fe;
  Event file_sent;
  CopyStats copied;  // written by the handler before file_sent
  fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
    // The range covers byte 777 to the end of the file, so the expected body is
    // content.substr(777).
    FileRangeReader body(FileRange{.fd = file.fd(), .offset = 777, .length = range_length, .keep_alive = nullptr});
    Result<int64_t> sent = kav::Copy(w, body, &copied);
    file_sent.Set();
    // file_sent is set before any error is returned, so the test's wait ends even when the copy
    // fails, and the failure shows in the byte counts.
    if (!sent) return std::unexpected(sent.error());
    return {};
  });
  // ProcessCopyStats counts for the whole process, so only the difference across this request is
  // checked.
  const CopyStats before = ProcessCopyStats();
  EXPECT_EQ(Get(fe.port(), "/b1k/file").body, content.substr(777));
  ASSERT_TRUE(file_sent.WaitFor(kBound));
  const CopyStats moved = ProcessCopyStats() - before;
  EXPECT_EQ(moved.buffered_bytes, 0);  // neither the copy nor a transport fallback buffered
  EXPECT_EQ(moved.file_bytes, range_length);
  // A single file send carried the whole range.
  EXPECT_EQ(copied.file_sends, 1);
  EXPECT_EQ(copied.Bytes(), range_length);
}

TEST(FrontEnd, StopReportsRequestsThatIgnoreTheirCancellation) {
  // The caller must know, because it may not free what such a request still uses (the cache).
  Event started, release;
  RunningFrontEnd fe;
  fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter&, http::Request&) -> Result<void> {
    started.Set();
    release.WaitFor(60s);  // deaf to its context
    return {};
  });
  RawClient client(fe.port());
  ASSERT_TRUE(client.Send("GET /b1k/deaf HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.WaitFor(kBound));
  // The 50 ms deadline passes while the handler ignores cancellation; Stop then waits a few
  // seconds at most and gives up with ErrRequestsStillRunning.
  auto stopped = fe.server().Stop(*WithTimeout(Background(), 50ms));
  // Released only after Stop returned, so the handler ends and RunningFrontEnd's destructor can
  // stop the server and join the serving thread.
  release.Set();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrRequestsStillRunning())) << stopped.error().What();
}

TEST(FrontEnd, ServesTlsWithItsCertificate) {
  testing::TestCertificate certificate("kav-tls");
  // A non-empty error means openssl did not create the files, and nothing below can run without
  // them.
  ASSERT_EQ(certificate.error(), "");
  const std::string& cert = certificate.cert();
  const std::string& key = certificate.key();

  kav::testing::LogCapture logs;
  // TLS is set in the callback because RunningFrontEnd calls Listen in its constructor, and SetTLS
  // must come before Listen.
  RunningFrontEnd fe(false, [&](Server& s) { s.SetTLS(cert, key); });
  // The host is localhost because that is the certificate's name, so curl can verify the server
  // with --cacert.
  std::string base = "https://localhost:" + std::to_string(fe.port());
  auto health = RunProcess({"/usr/bin/curl", "-sS", "--cacert", cert, base + "/health"});
  EXPECT_EQ(health.exit_code, 0) << health.err;
  EXPECT_EQ(health.out, "OK");
  auto object = RunProcess({"/usr/bin/curl", "-sS", "--cacert", cert, "-X", "PUT", "--data-binary", "hello",
                            base + "/b1k/k"});
  // With the default behaviour the body is the operation's name, which shows that a PUT of a key
  // reached PutObject.
  EXPECT_EQ(object.out, "PutObject");
  // A body sent from a file goes to TLS as a range, which the transport reads and encrypts as the
  // socket takes it (the client reads it byte-exact), not through the copy's buffer.
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  kav::testing::TempFile file(content);
  const int64_t range_length = static_cast<int64_t>(content.size()) - 1000;
  Event file_sent;
  CopyStats copied;  // written by the handler before file_sent
  fe.service().SetBehaviour([&](const std::string&, http::ResponseWriter& w, http::Request&) -> Result<void> {
    // 300000 - 1000 = 299000 bytes are announced and sent.
    w.Header().Set("Content-Length", std::to_string(range_length));
    FileRangeReader body(FileRange{.fd = file.fd(), .offset = 1000, .length = range_length, .keep_alive = nullptr});
    Result<int64_t> sent = kav::Copy(w, body, &copied);
    file_sent.Set();
    if (!sent) return std::unexpected(sent.error());
    return {};
  });
  auto file_body = RunProcess({"/usr/bin/curl", "-sS", "--cacert", cert, base + "/b1k/file"});
  EXPECT_EQ(file_body.exit_code, 0) << file_body.err;
  EXPECT_TRUE(file_body.out == content.substr(1000)) << "body of " << file_body.out.size() << " bytes differs";
  // Restores the default behaviour so the service no longer refers to file and copied, which are
  // destroyed before fe.
  fe.service().SetBehaviour(nullptr);
  ASSERT_TRUE(file_sent.WaitFor(kBound));
  EXPECT_EQ(copied.buffered_bytes, 0);
  EXPECT_EQ(copied.file_sends, 1);
  // Without the certificate the client refuses the server, and TLS 1.1 is not offered.
  EXPECT_NE(RunProcess({"/usr/bin/curl", "-sS", base + "/health"}).exit_code, 0);
  // -k skips verification, so only the TLS version is tested; capped at 1.1, client and server
  // share no version and the handshake fails.
  EXPECT_NE(RunProcess({"/usr/bin/curl", "-sS", "-k", "--tlsv1.1", "--tls-max", "1.1", base + "/health"}).exit_code, 0);
  EXPECT_EQ(logs.WithMessage("Starting HTTPS server (TLS enabled)").size(), 1u) << logs.All();
}

TEST(FrontEnd, ProfilingRoutesWhenEnabled) {
  RunningFrontEnd fe(/*pprof=*/true);
  std::vector<std::string> paths;
  for (const Route& route : fe.server().router().Routes()) {
    if (route.path.starts_with("/debug/pprof/")) paths.push_back(route.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile", "/debug/pprof/symbol",
                       "/debug/pprof/trace", "/debug/pprof/heap", "/debug/pprof/threads", "/debug/pprof/allocs",
                       "/debug/pprof/block", "/debug/pprof/mutex", "/debug/pprof/threadcreate"}));
  // 42 is the whole route table, including the eleven profiling routes listed above.
  EXPECT_EQ(fe.server().router().Routes().size(), 42u);

  EXPECT_NE(Get(fe.port(), "/debug/pprof/").body.find("threads"), std::string::npos);
  RawResponse threads = Get(fe.port(), "/debug/pprof/threads");
  EXPECT_NE(threads.body.find("threads: "), std::string::npos);
  RawResponse profile = Get(fe.port(), "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(profile.status, 200);
  EXPECT_NE(profile.body.find("cpu profile:"), std::string::npos);
  EXPECT_EQ(Get(fe.port(), "/debug/pprof/heap").headers.Get("Content-Type"), "application/xml");
  // The trace route exists but answers 501.
  EXPECT_EQ(Get(fe.port(), "/debug/pprof/trace").status, 501);
  // The profiling routes are answered by the front end itself, so the fake service records no
  // calls.
  EXPECT_TRUE(fe.service().Calls().empty());  // none of them reached the proxy
}

}  // namespace
}  // namespace kav::handlers
