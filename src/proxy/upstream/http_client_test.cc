/*
 * Runs the real HttpClient against a RawHttpServer on the loopback interface and checks what
 * arrives on the wire, what the caller gets back, and how the pool behaves. Pool effects are
 * observed through the server's connections_accepted count and the client's IdleConnections. The
 * failure cases cover request bodies that fail or throw, names that do not resolve, resets,
 * malformed answers, cancellation and the overall time-out. BoundedCall guards the tests in which
 * a fault would show as a hang.
 */
#include "proxy/upstream/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "proxy/testing/forwarder_testing.h"
#include "support/raw_http_server.h"

namespace kav::proxy::upstream {
namespace {

using kav::testing::RawHttpServer;
using kav::testing::RawRequest;
using proxy::testing::StringBody;
using namespace std::chrono_literals;

// Fails on its first Read, so no body byte is ever sent; FailingRequestBodiesFailTheRequest looks
// for this message in Do's error.
class FailingBody final : public http::BodyReader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail("client went away"); }
};

// A body whose reader breaks its error contract: the exception would unwind through libcurl.
class ThrowingBody final : public http::BodyReader {
 public:
  // Throws instead of returning an error; AnExceptionFromTheRequestBodyFailsOnlyThatRequest
  // expects the message in that request's error and the same pooled handles to serve the next
  // request.
  Result<size_t> Read(std::span<char>) override { throw std::runtime_error("reader exploded"); }
};

// Creation is expected to succeed; a failure is recorded against the calling test.
std::unique_ptr<HttpClient> NewClient(ClientOptions options = {}) {
  auto client = HttpClient::Create(options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Reads in 16 KiB pieces until Read returns 0; the first error is returned as it is, and the bytes
// gathered so far are dropped.
Result<std::string> ReadAll(http::BodyReader& body) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    KAV_ASSIGN_OR_RETURN(size_t n, body.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// A GET with no headers and no body; content_length stays -1.
UpstreamRequest Get(const std::string& url) {
  UpstreamRequest req;
  req.method = "GET";
  req.url = url;
  return req;
}

// The target holds a dot-segment, a double slash and escapes that must arrive byte for byte, and
// the Host header given here must be sent in place of the server's own address.
TEST(HttpClient, SendsPathHostAndHeadersAsGiven) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "ok"); });
  auto client = NewClient();
  UpstreamRequest req = Get(server.url() + "/bucket/a/../b//c%20d?x=1&y=%2F");
  req.headers.Set("Host", "bucket.example.test:9999");
  req.headers.Set("X-Amz-Meta-Color", "blue");
  req.headers.Set("X-Empty", "");
  // Connection and Proxy-Authorization are hop-by-hop, so neither may reach the server.
  req.headers.Set("Connection", "Upgrade");
  req.headers.Set("Proxy-Authorization", "secret");
  req.headers.Set("Content-Length", "999");  // the declared length decides, not a copied header
  auto resp = client->Do(Background(), std::move(req));
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "ok");

  ASSERT_EQ(server.requests().size(), 1u);
  const RawRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/bucket/a/../b//c%20d?x=1&y=%2F");
  EXPECT_EQ(got.Header("Host"), "bucket.example.test:9999");
  EXPECT_EQ(got.Header("X-Amz-Meta-Color"), "blue");
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  // None of these was given or is kept, so none may be on the wire; Content-Length is absent
  // despite the copied header because a bodiless GET declares no length.
  for (const char* absent : {"Connection", "Proxy-Authorization", "Accept", "Accept-Encoding",
                             "Expect", "Content-Length", "Transfer-Encoding", "User-Agent"}) {
    EXPECT_FALSE(got.HasHeader(absent)) << absent;
  }
}

// A CR LF inside a value would start a second header line; the request must fail before anything
// reaches the server.
TEST(HttpClient, RefusesHeaderInjection) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, ""); });
  auto client = NewClient();
  UpstreamRequest req = Get(server.url() + "/b/k");
  req.headers.Set("X-Amz-Meta-A", "1\r\nX-Injected: 2");
  EXPECT_FALSE(client->Do(Background(), std::move(req)).has_value());
  EXPECT_TRUE(server.requests().empty());
}

// Each case pairs a body and a declared length with the framing the server must see: a declared
// length goes out as Content-Length and cuts a longer body, -1 goes chunked, and a zero length is
// declared for PUT and POST but not for DELETE.
TEST(HttpClient, FramesRequestBodies) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    bool with_body;
    int64_t length;
    const char* want_length;  // nullptr: no Content-Length header
    bool want_chunked;
    std::string want_body;
  };
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  const Case cases[] = {
      {"declared", "PUT", "hello", true, 5, "5", false, "hello"},
      {"undeclared goes chunked", "PUT", big, true, -1, nullptr, true, big},
      {"longer than declared is cut", "POST", "hello world", true, 5, "5", false, "hello"},
      {"empty PUT declares zero", "PUT", "", false, 0, "0", false, ""},
      {"empty POST declares zero", "POST", "", false, 0, "0", false, ""},
      {"DELETE without body", "DELETE", "", false, 0, nullptr, false, ""},
  };
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, ""); });
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from before each case makes every case check exactly the one request it sent.
    const size_t before = server.requests().size();
    UpstreamRequest req = Get(server.url() + "/b/k");
    req.method = c.method;
    if (c.with_body) req.body = std::make_unique<StringBody>(c.body, 7000);
    req.content_length = c.length;
    auto resp = client->Do(Background(), std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    ASSERT_TRUE(ReadAll(*resp->body).has_value());
    ASSERT_EQ(server.requests().size(), before + 1);
    const RawRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.HasHeader("Content-Length"), c.want_length != nullptr);
    if (c.want_length) {
      EXPECT_EQ(got.Header("Content-Length"), c.want_length);
    }
    EXPECT_EQ(got.chunked, c.want_chunked);
    // The size check tells how far off a wrong body is, and EXPECT_TRUE on the comparison keeps a
    // failure from printing the 3 MiB body.
    EXPECT_EQ(got.body.size(), c.want_body.size());
    EXPECT_TRUE(got.body == c.want_body);
  }
}

// A declared length of 10 with only 3 bytes must fail with the short-body message; a reader error
// on a chunked body must fail with the reader's own message.
TEST(HttpClient, FailingRequestBodiesFailTheRequest) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, ""); });
  auto client = NewClient();

  UpstreamRequest short_body = Get(server.url() + "/b/k");
  short_body.method = "PUT";
  short_body.body = std::make_unique<StringBody>("abc");
  short_body.content_length = 10;
  auto resp = client->Do(Background(), std::move(short_body));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().What().find("short of its declared length"), std::string::npos)
      << resp.error().What();

  UpstreamRequest broken = Get(server.url() + "/b/k");
  broken.method = "PUT";
  broken.body = std::make_unique<FailingBody>();
  broken.content_length = -1;
  resp = client->Do(Background(), std::move(broken));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().What().find("client went away"), std::string::npos) << resp.error().What();
}

TEST(HttpClient, AnExceptionFromTheRequestBodyFailsOnlyThatRequest) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "ok"); });
  ClientOptions options;
  options.max_idle_conns_per_host = 1;  // the next request runs on the same curl handles
  auto client = NewClient(options);
  // The value -1 covers the chunked path and 10 the declared-length path; after each throw, a
  // plain GET must succeed on the handles that failed.
  for (const int64_t length : {int64_t{-1}, int64_t{10}}) {
    SCOPED_TRACE(length);
    UpstreamRequest put = Get(server.url() + "/b/k");
    put.method = "PUT";
    put.body = std::make_unique<ThrowingBody>();
    put.content_length = length;
    auto failed = client->Do(Background(), std::move(put));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().What().find("reader exploded"), std::string::npos)
        << failed.error().What();

    auto next = client->Do(Background(), Get(server.url() + "/b/k"));
    ASSERT_TRUE(next.has_value()) << next.error().What();
    EXPECT_EQ(ReadAll(*next->body).value_or("?"), "ok");
  }
}

TEST(HttpClient, ReturnsAnswersUntouched) {
  // Bytes that would not survive decompression or a redirect being followed.
  const std::string gzip_bytes("\x1f\x8b\x08\x00not-really-gzip", 18);
  // Three targets: a redirect that must come back as it is, an interim 100 answer followed by the
  // final one, and otherwise a gzip-labelled body with repeated and hop-by-hop headers.
  RawHttpServer server([&](RawHttpServer::Exchange& ex) {
    if (ex.request().target == "/redirect") {
      ex.Respond(302, "moved", {{"Location", "/elsewhere"}});
    } else if (ex.request().target == "/interim") {
      ex.Write("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n");
      ex.Respond(201, "done", {{"X-Final", "yes"}});
    } else {
      ex.Respond(200, gzip_bytes,
                 {{"Content-Encoding", "gzip"},
                  {"X-Amz-Meta-Color", "blue"},
                  {"X-Multi", "1"},
                  {"X-Multi", "2"},
                  {"Keep-Alive", "timeout=5"},
                  {"Connection", "keep-alive"}});
    }
  });
  auto client = NewClient();

  auto resp = client->Do(Background(), Get(server.url() + "/gz"));
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(gzip_bytes.size()));
  EXPECT_EQ(resp->headers.Get("Content-Encoding"), "gzip");
  // The stored name is compared exactly, so the header's case must survive as received.
  bool name_kept = std::any_of(resp->headers.begin(), resp->headers.end(),
                               [](const auto& f) { return f.name == "X-Amz-Meta-Color"; });
  EXPECT_TRUE(name_kept);
  // Both X-Multi fields are kept as separate values.
  EXPECT_EQ(resp->headers.Values("X-Multi").size(), 2u);
  // Keep-Alive and Connection are dropped as hop-by-hop.
  EXPECT_FALSE(resp->headers.Has("Keep-Alive"));
  EXPECT_FALSE(resp->headers.Has("Connection"));
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), gzip_bytes);

  resp = client->Do(Background(), Get(server.url() + "/redirect"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "moved");

  // The 100 Continue and its X-Interim header are skipped; only the final 201 and its headers
  // reach the caller.
  resp = client->Do(Background(), Get(server.url() + "/interim"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_TRUE(resp->headers.Has("X-Final"));
  EXPECT_FALSE(resp->headers.Has("X-Interim"));
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "done");

  // A HEAD answer keeps the Content-Length the server declares, but its body is empty.
  UpstreamRequest head = Get(server.url() + "/gz");
  head.method = "HEAD";
  resp = client->Do(Background(), std::move(head));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(gzip_bytes.size()));
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "");
}

TEST(HttpClient, ReusesConnectionsOfAnswersReadToTheirEnd) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) {
    // The large answer cannot arrive whole while the reader waits.
    ex.Respond(200, std::string(ex.request().target == "/large" ? 16 << 20 : 100000, 'x'));
  });
  auto client = NewClient();
  // Five sequential answers, each read to its end, run over one connection, which stays idle
  // afterwards.
  for (int i = 0; i < 5; ++i) {
    auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    ASSERT_EQ(ReadAll(*resp->body).value_or("").size(), 100000u);
  }
  EXPECT_EQ(server.connections_accepted(), 1);
  EXPECT_EQ(client->IdleConnections(), 1u);

  // An answer dropped half-read leaves its connection in an unknown state: never reused.
  {
    // Reading one byte and then dropping resp at the closing brace leaves most of the body unread,
    // so the next request must open a second connection.
    auto resp = client->Do(Background(), Get(server.url() + "/large"));
    ASSERT_TRUE(resp.has_value());
    char one[1];
    ASSERT_TRUE(resp->body->Read(one).has_value());
  }
  auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(ReadAll(*resp->body).has_value());
  EXPECT_EQ(server.connections_accepted(), 2);
}

TEST(HttpClient, KeepsAtMostTheIdleLimit) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "ok"); });
  ClientOptions options;
  options.max_idle_conns_per_host = 2;
  auto client = NewClient(options);
  // Four answers open at once need four connections; only two stay idle afterwards.
  std::vector<UpstreamResponse> open;
  for (int i = 0; i < 4; ++i) {
    auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(ReadAll(*resp->body).value_or(""), "ok");
    // The responses are kept after their bodies are read, so their entries stay taken and each Do
    // needs a new one; clearing them releases four entries, of which a limit of 2 keeps two.
    open.push_back(std::move(*resp));
  }
  open.clear();
  EXPECT_EQ(server.connections_accepted(), 4);
  EXPECT_EQ(client->IdleConnections(), 2u);
}

TEST(HttpClient, ClosesIdleConnectionsAfterTheIdleTimeOut) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "ok"); });
  ClientOptions options;
  // With 1 ms, the entry released after the first request has expired by the time the second Do
  // acquires one, so a fresh handle is made and the server accepts a second connection.
  options.idle_conn_timeout = 1ms;
  auto client = NewClient(options);
  for (int i = 0; i < 2; ++i) {
    {
      auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
      ASSERT_TRUE(resp.has_value());
      ASSERT_TRUE(ReadAll(*resp->body).has_value());
    }
    std::this_thread::sleep_for(20ms);  // lets the idle time-out pass; not a timing assertion
  }
  EXPECT_EQ(server.connections_accepted(), 2);
}

TEST(HttpClient, IgnoresProxySettingsOfTheEnvironment) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "direct"); });
  const std::string dead_proxy = kav::testing::RefusingUrl();
  const char* kVariables[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // Set before the client exists, so neither creation nor the request can miss them.
  for (const char* name : kVariables) ::setenv(name, dead_proxy.c_str(), 1);
  auto client = NewClient();
  auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
  // Unset before any assertion, because a failing ASSERT returns early and would leave the
  // variables set for later tests.
  for (const char* name : kVariables) ::unsetenv(name);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "direct");
  EXPECT_EQ(server.requests().at(0).target, "/b/k");  // not the absolute form a proxy gets
}

TEST(HttpClient, ResolveOverridesSendNamesToTheirAddress) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) { ex.Respond(200, "resolved"); });
  const std::string port = std::to_string(server.port());
  ClientOptions options;
  // Both a name and its sub-domain are listed, each pointing at the test server's port on
  // 127.0.0.1.
  options.resolve_overrides = {"kav.ostrel.io:" + port + ":127.0.0.1",
                               "photos.kav.ostrel.io:" + port + ":127.0.0.1"};
  auto client = NewClient(options);
  for (const std::string host : {"kav.ostrel.io", "photos.kav.ostrel.io"}) {
    SCOPED_TRACE(host);
    auto resp = client->Do(Background(), Get("http://" + host + ":" + port + "/cat.jpg"));
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    EXPECT_EQ(ReadAll(*resp->body).value_or("?"), "resolved");
    // The Host header carries the overridden name and port, not the address the request was sent
    // to.
    EXPECT_EQ(server.requests().back().Header("Host"), host + ":" + port);
  }
  // Only the names listed are overridden; ".invalid" never resolves.
  auto other = client->Do(Background(), Get("http://other.kav.invalid:" + port + "/cat.jpg"));
  EXPECT_FALSE(other.has_value());
  // A handle whose transfer failed to resolve serves the next request as any other.
  auto again = client->Do(Background(), Get("http://kav.ostrel.io:" + port + "/cat.jpg"));
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(ReadAll(*again->body).value_or("?"), "resolved");
}

TEST(HttpClient, TransfersThatEndedEarlyLeaveThePoolUsable) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) {
    ex.Respond(200, ex.request().target == "/big" ? std::string(4 << 20, 'x') : "fine");
  });
  ClientOptions options;
  // A limit of 1 makes each following request reuse the entry whose transfer just ended early.
  options.max_idle_conns_per_host = 1;
  auto client = NewClient(options);
  auto expect_fine = [&] {
    auto next = client->Do(Background(), Get(server.url() + "/b/k"));
    ASSERT_TRUE(next.has_value()) << next.error().What();
    EXPECT_EQ(ReadAll(*next->body).value_or("?"), "fine");
  };
  // A name that does not resolve.
  EXPECT_FALSE(client->Do(Background(), Get("http://nowhere.kav.invalid:1/b/k")).has_value());
  expect_fine();
  // An answer dropped before its end.
  {
    // Reading 1 KiB of 4 MiB and then dropping the response leaves the body unread; expect_fine
    // must still get a clean answer afterwards.
    auto big = client->Do(Background(), Get(server.url() + "/big"));
    ASSERT_TRUE(big.has_value()) << big.error().What();
    char piece[1024];
    ASSERT_TRUE(big->body->Read(piece).has_value());
  }
  expect_fine();
}

TEST(HttpClient, RefusedConnectionFails) {
  auto client = NewClient();
  auto resp = client->Do(Background(), Get(kav::testing::RefusingUrl() + "/b/k"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().What().find("upstream request failed"), std::string::npos);
}

// The headers promise 1000000 bytes but only 5000 follow before the reset, so reading must end in
// an error rather than a short clean end.
TEST(HttpClient, ResetInTheMiddleOfTheBodyEndsTheStreamWithAnError) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    ex.Write(std::string(5000, 'x'));
    ex.Reset();
  });
  auto client = NewClient();
  auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  auto body = ReadAll(*resp->body);
  ASSERT_FALSE(body.has_value());
  // The error stays: a reader that tries again does not see a clean end.
  char buf[16];
  EXPECT_FALSE(resp->body->Read(buf).has_value());
}

// No status line can be parsed, so Do itself fails and no response is returned.
TEST(HttpClient, MalformedAnswerIsAnError) {
  RawHttpServer server([](RawHttpServer::Exchange& ex) {
    ex.Write("this is not http\r\n\r\n");
    ex.Close();
  });
  auto client = NewClient();
  EXPECT_FALSE(client->Do(Background(), Get(server.url() + "/b/k")).has_value());
}

// Runs `fn` on another thread and waits for it at most 10 s, failing the test when it is stuck.
template <typename Fn>
auto BoundedCall(Fn fn) {
  // std::launch::async gives the call its own thread, so a wait with a limit can notice a hang.
  auto future = std::async(std::launch::async, std::move(fn));
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "call did not end after its context was cancelled";
    std::abort();  // the stuck call would otherwise hang the test binary
  }
  return future.get();
}

// The server records the arrival and then holds the connection without answering, so Do is still
// waiting for headers when the cancel comes.
TEST(HttpClient, CancelledContextEndsTheWaitForHeaders) {
  Event request_arrived;
  RawHttpServer server([&](RawHttpServer::Exchange& ex) {
    request_arrived.Set();
    ex.WaitUntilStopped();
  });
  auto client = NewClient();
  ContextPtr ctx = WithCancel(Background());
  // Cancelling only after the request has arrived makes the cancel hit the wait for headers, not
  // the connect or the send.
  std::jthread canceller([&] {
    request_arrived.Wait();
    ctx->Cancel();
  });
  auto resp = BoundedCall([&] { return client->Do(ctx, Get(server.url() + "/b/k")); });
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled())) << resp.error().What();
}

// The headers and 7 of the 100 declared bytes arrive, then nothing more; the first Read returns
// those 7 and the second blocks until the cancel.
TEST(HttpClient, CancelledContextEndsABodyThatStalls) {
  RawHttpServer server([&](RawHttpServer::Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    ex.WaitUntilStopped();
  });
  auto client = NewClient();
  ContextPtr ctx = WithCancel(Background());
  auto resp = client->Do(ctx, Get(server.url() + "/b/k"));
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  char buf[64];
  auto first = resp->body->Read(buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buf, *first), "partial");
  // The cancel may come before or during the second Read; either way that Read must return
  // ErrCanceled within the bound.
  std::jthread canceller([&] { ctx->Cancel(); });
  auto next = BoundedCall([&] { return resp->body->Read(buf); });
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(Is(next.error(), ErrCanceled())) << next.error().What();
}

// Do returns at once because the headers come straight away; the 300 ms time-out must then still
// end the stalled body, with timed out in the error.
TEST(HttpClient, OverallTimeOutCoversTheBody) {
  RawHttpServer server([&](RawHttpServer::Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    ex.WaitUntilStopped();
  });
  ClientOptions options;
  options.timeout = 300ms;
  auto client = NewClient(options);
  auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  auto body = BoundedCall([&] { return ReadAll(*resp->body); });
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().What().find("timed out"), std::string::npos) << body.error().What();
}

TEST(HttpClient, LargeBodiesArriveWhole) {
  // Much larger than the transfer's buffer, so the transfer pauses and resumes many times.
  const size_t size = 8 * 1024 * 1024 + 3;
  RawHttpServer server([&](RawHttpServer::Exchange& ex) {
    std::string body(size, '\0');
    // Each byte follows from its index, so byte 40 is 280 mod 251 = 29, and a lost, doubled or
    // reordered piece shows up.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 % 251);
    ex.Respond(200, body);
  });
  auto client = NewClient();
  auto resp = client->Do(Background(), Get(server.url() + "/b/k"));
  ASSERT_TRUE(resp.has_value());
  std::string got;
  char buf[3000];  // small reads: many calls per resumed piece
  for (;;) {
    auto n = resp->body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().What();
    // Read returning 0 marks the end of the body.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  ASSERT_EQ(got.size(), size);
  for (size_t i = 0; i < size; ++i) {
    // FAIL returns from the test at the first differing byte, so one fault does not print millions
    // of failures.
    if (got[i] != static_cast<char>(i * 7 % 251)) FAIL() << "byte " << i << " differs";
  }
}

}  // namespace
}  // namespace kav::proxy::upstream
